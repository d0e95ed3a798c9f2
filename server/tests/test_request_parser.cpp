// The request state machine, fed the same bytes in every split that TCP may deliver.
#include "request_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarvik::server {
namespace {

// The chunks are fed one after another to a single parser. The name serves as the test's suffix,
// so it must be unique.
struct parser_case {
  std::string name;
  std::vector<std::vector<unsigned char>> chunks;
  request_kind expected;
  std::size_t consumed_total;  // request bytes taken over all chunks
};

// Eight different values, none of them 'P', so that a lost, repeated or swapped byte shows in the
// comparison.
const std::vector<unsigned char> STAMP = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// The first byte stays 'P' and the stamp overwrites the rest. This needs PING_REQUEST_SIZE to be
// at least 9, or the copy would run past the end.
std::vector<unsigned char> ping_bytes() {
  std::vector<unsigned char> bytes(PING_REQUEST_SIZE, 'P');
  std::copy(STAMP.begin(), STAMP.end(), bytes.begin() + 1);
  return bytes;
}

std::vector<std::vector<unsigned char>> split(const std::vector<unsigned char> &bytes,
                                              const std::vector<std::size_t> &sizes) {
  std::vector<std::vector<unsigned char>> out;
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    out.emplace_back(bytes.begin() + static_cast<long>(at),
                     bytes.begin() + static_cast<long>(at + size));
    at += size;
  }
  return out;
}

class RequestParserCases : public ::testing::TestWithParam<parser_case> {};

TEST_P(RequestParserCases, GivesTheExchangeWhateverTheSplit) {
  const parser_case &c = GetParam();
  request_parser parser;
  parse_result last;
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    last = parser.feed(c.chunks[i]);
    consumed += last.consumed;
    if (i + 1 < c.chunks.size()) {
      EXPECT_EQ(last.kind, request_kind::need_more) << "finished early, at chunk " << i;
    }
  }
  EXPECT_EQ(last.kind, c.expected);
  EXPECT_EQ(consumed, c.consumed_total);
  EXPECT_EQ(parser.finished(), c.expected != request_kind::need_more);
  if (c.expected == request_kind::ping) {
    EXPECT_EQ(
        std::vector<unsigned char>(parser.ping_payload().begin(), parser.ping_payload().end()),
        STAMP);
  }
}

std::vector<parser_case> cases() {
  std::vector<unsigned char> ping_and_more = ping_bytes();
  ping_and_more.push_back('Z');
  return {
      {"ping_whole", {ping_bytes()}, request_kind::ping, 9},
      {"ping_1_8", split(ping_bytes(), {1, 8}), request_kind::ping, 9},
      {"ping_1_3_5", split(ping_bytes(), {1, 3, 5}), request_kind::ping, 9},
      {"ping_byte_by_byte", split(ping_bytes(), {1, 1, 1, 1, 1, 1, 1, 1, 1}), request_kind::ping,
       9},
      {"ping_with_empty_chunks",
       {{}, {'P'}, {}, {1, 2, 3, 4}, {}, {5, 6, 7, 8}},
       request_kind::ping,
       9},
      {"ping_incomplete", split(ping_bytes(), {1, 7}), request_kind::need_more, 8},
      {"ping_then_extra_byte", {ping_and_more}, request_kind::ping, 9},
      {"download", {{'D'}}, request_kind::download, 1},
      {"upload_with_payload", {{'U', 9, 9, 9}}, request_kind::upload, 1},
      {"invalid_zero", {{0x00}}, request_kind::invalid, 1},
      {"invalid_lower_case_p", {{'p', 1, 2}}, request_kind::invalid, 1},
      {"invalid_high_byte", {{0xFF}}, request_kind::invalid, 1},
      {"nothing_yet", {{}}, request_kind::need_more, 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Splits, RequestParserCases, ::testing::ValuesIn(cases()),
                         [](const auto &p) { return p.param.name; });

// The second feed starts like a valid ping, yet the parser repeats its first verdict and takes
// nothing.
TEST(RequestParser, StaysFinishedAndTakesNothingMore) {
  request_parser parser;
  ASSERT_EQ(parser.feed(std::vector<unsigned char>{'D'}).kind, request_kind::download);
  const parse_result again = parser.feed(std::vector<unsigned char>{'P', 1, 2});
  EXPECT_EQ(again.kind, request_kind::download);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(parser.bytes_wanted(), 0u);
}

// A new parser asks for a whole ping, 9 bytes; after three of them 6 remain.
TEST(RequestParser, WantsNoMoreThanTheRestOfThePing) {
  request_parser parser;
  EXPECT_EQ(parser.bytes_wanted(), 9u);
  parser.feed(std::vector<unsigned char>{'P', 1, 2});
  EXPECT_EQ(parser.bytes_wanted(), 6u);
}

}  // namespace
}  // namespace tarvik::server
