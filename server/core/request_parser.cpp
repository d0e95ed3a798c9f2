/*
 * Settles the request on its first byte, except for a ping, whose payload is gathered over as many
 * calls as it takes.
 */
#include "request_parser.h"

#include <algorithm>
#include <cstring>

namespace tarvik::server {

parse_result request_parser::feed(std::span<const unsigned char> chunk) {
  if (finished()) {
    return {result_, 0};
  }
  std::size_t used = 0;
  if (!ping_started_) {
    if (chunk.empty()) {
      return {request_kind::need_more, 0};
    }
    const unsigned char code = chunk[0];
    used = 1;
    if (code == REQUEST_DOWNLOAD) {
      result_ = request_kind::download;
      return {result_, used};
    }
    if (code == REQUEST_UPLOAD) {
      result_ = request_kind::upload;
      return {result_, used};
    }
    if (code != REQUEST_PING) {
      result_ = request_kind::invalid;
      return {result_, used};
    }
    ping_started_ = true;
  }
  // With 'P' and 3 bytes fed first, a following chunk of 7 gives min(7, 5) = 5: the ping completes
  // and 2 bytes stay unconsumed.
  const std::size_t take = std::min(chunk.size() - used, payload_.size() - payload_filled_);
  if (take > 0) {
    std::memcpy(payload_.data() + payload_filled_, chunk.data() + used, take);
  }
  payload_filled_ += take;
  used += take;
  if (payload_filled_ == payload_.size()) {
    result_ = request_kind::ping;
  }
  return {result_, used};
}

std::size_t request_parser::bytes_wanted() const {
  if (finished()) {
    return 0;
  }
  if (!ping_started_) {
    // The kind is still unknown, so this is the longest request's size; a read of that length may
    // also bring in upload payload, which feed() leaves unconsumed.
    return PING_REQUEST_SIZE;
  }
  return payload_.size() - payload_filled_;
}

}  // namespace tarvik::server
