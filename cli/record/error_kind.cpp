#include "record/error_kind.h"

namespace tarvik::cli {

const char *error_kind_word(error_kind kind) {
  switch (kind) {
    case error_kind::none:
      return "";
    case error_kind::resolve:
      return "resolve";
    case error_kind::refused:
      return "refused";
    case error_kind::unreachable:
      return "unreachable";
    case error_kind::timeout:
      return "timeout";
    case error_kind::closed:
      return "closed";
    case error_kind::reset:
      return "reset";
    case error_kind::protocol:
      return "protocol";
    case error_kind::turned_away:
      return "turned_away";
    case error_kind::no_data:
      return "no_data";
    case error_kind::cancelled:
      return "cancelled";
    case error_kind::cut_short:
      return "cut_short";
    case error_kind::stalled:
      return "stalled";
    case error_kind::invalid_argument:
      return "invalid_argument";
    case error_kind::local_server:
      return "local_server";
    case error_kind::other:
      return "other";
  }
  return "other";
}

}  // namespace tarvik::cli
