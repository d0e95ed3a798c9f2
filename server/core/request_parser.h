// The request at the start of every connection, as a state machine fed with whatever
// chunks the socket delivers. It knows nothing about sockets, so it can be driven by
// tests and fuzzers with arbitrary splits of arbitrary bytes.
//
//   'P' + 8 bytes  -> ping, with the 8 bytes to send back
//   'D'            -> download
//   'U'            -> upload (bytes after it are already upload payload)
//   anything else  -> invalid
#ifndef TARVIK_SERVER_CORE_REQUEST_PARSER_H
#define TARVIK_SERVER_CORE_REQUEST_PARSER_H

#include <array>
#include <cstddef>
#include <span>

#include "wire_protocol.h"

namespace tarvik::server {

enum class request_kind { need_more, ping, download, upload, invalid };

struct parse_result {
  request_kind kind = request_kind::need_more;
  // Bytes of the chunk that belong to the request. The rest of the chunk is whatever
  // the client sent after it: upload payload for an upload, and nothing the server
  // uses otherwise.
  std::size_t consumed = 0;
};

class request_parser {
 public:
  // Feeds the next chunk. Once a result other than need_more has been returned, the
  // parser is finished and later calls return that same result with nothing consumed.
  parse_result feed(std::span<const unsigned char> chunk);

  // The 8 timestamp bytes of a complete ping, in wire order.
  const std::array<unsigned char, PING_REPLY_SIZE> &ping_payload() const { return payload_; }

  // How many more bytes the request needs at most; 0 once it is finished.
  std::size_t bytes_wanted() const;

  bool finished() const { return result_ != request_kind::need_more; }
  // Whether any byte of the request has been fed.
  bool started() const { return ping_started_ || finished(); }

 private:
  request_kind result_ = request_kind::need_more;
  bool ping_started_ = false;
  std::size_t payload_filled_ = 0;
  std::array<unsigned char, PING_REPLY_SIZE> payload_{};
};

}  // namespace tarvik::server

#endif
