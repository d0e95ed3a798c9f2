// The pool of pipes for the zero-copy paths: only full-size pipes are handed out and
// kept, since a pipe of one page (what the kernel gives once a user's pipe quota is
// spent) makes a stream slower than the plain path.
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "pipe_pool.h"

namespace tarvik::server::testing {
namespace {

TEST(PipePool, HandsOutAndTakesBackFullSizePipes) {
  pipe_pool pool(4, 0);
  splice_pipe pipe = pool.acquire();
  ASSERT_TRUE(pipe.valid());
  EXPECT_GE(pipe.capacity, pool.full_size());
  const int kept_end = pipe.read_end.get();
  pool.release(std::move(pipe));
  // The idle pipe is the one handed out next.
  splice_pipe again = pool.acquire();
  EXPECT_EQ(again.read_end.get(), kept_end);
}

TEST(PipePool, PipeSmallerThanFullSizeIsNotKept) {
  pipe_pool pool(4, 0);
  splice_pipe pipe = pool.acquire();
  ASSERT_TRUE(pipe.valid());
  // As the kernel makes them past the quota: one page.
  const int page = static_cast<int>(::sysconf(_SC_PAGESIZE));
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, page), page);
  pipe.capacity = static_cast<std::size_t>(page);
  pool.release(std::move(pipe));
  splice_pipe next = pool.acquire();
  ASSERT_TRUE(next.valid());
  EXPECT_GE(next.capacity, pool.full_size()) << "a small pipe stayed in the pool";
  EXPECT_EQ(::fcntl(next.write_end.get(), F_GETPIPE_SZ), static_cast<int>(next.capacity));
}

TEST(PipePool, HoldsNoMorePipesThanItsMostAndHandsOutAgainWhatComesBack) {
  pipe_pool pool(1, 0, 2);
  splice_pipe first = pool.acquire();
  splice_pipe second = pool.acquire();
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(second.valid());
  EXPECT_FALSE(pool.acquire().valid()) << "a third pipe past the pool's most";
  EXPECT_EQ(pool.in_use(), 2u);
  pool.release(std::move(first));   // kept idle
  pool.release(std::move(second));  // closed: one idle is all it keeps
  EXPECT_EQ(pool.in_use(), 0u);
  splice_pipe again = pool.acquire();
  splice_pipe fresh = pool.acquire();
  EXPECT_TRUE(again.valid());
  EXPECT_TRUE(fresh.valid());
  EXPECT_FALSE(pool.acquire().valid());
}

}  // namespace
}  // namespace tarvik::server::testing
