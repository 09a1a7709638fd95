/*
 * Tests ReadBoundedFile on small, exact-limit, oversized and empty files, a FIFO, a device, a
 * directory and symbolic links. It then checks refusing a link, a missing file, and how the limit
 * is written in the error.
 */
#include "internal/base/bounded_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::base {
namespace {

TEST(BoundedFileTest, ReadsOnlySmallRegularFiles) {
  testutil::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.Join("small"), "hello").has_value());
  ASSERT_TRUE(WriteFileAtomic(dir.Join("limit"), std::string(1024, 'a')).has_value());
  ASSERT_TRUE(WriteFileAtomic(dir.Join("big"), std::string(1025, 'a')).has_value());
  ASSERT_TRUE(WriteFileAtomic(dir.Join("empty"), "").has_value());
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  ASSERT_EQ(::symlink(dir.Join("small").c_str(), dir.Join("link").c_str()), 0);
  // Followed, this link leads to a character device, which the regular-file check refuses after
  // the open succeeds.
  ASSERT_EQ(::symlink("/dev/zero", dir.Join("zero").c_str()), 0);

  struct Case {
    std::string path;
    bool follow;
    const char* want;  // the text, or the error
    bool ok;
  };
  // Cases with ok set and a null want only check that the read succeeds, as for the file of
  // exactly the 1024-byte limit.
  const Case cases[] = {
      {dir.Join("small"), false, "hello", true},
      {dir.Join("empty"), false, "", true},
      {dir.Join("limit"), false, nullptr, true},
      {dir.Join("big"), false, "larger than 1 KiB", false},
      {dir.Join("fifo"), true, "not a regular file", false},
      {"/dev/zero", true, "not a regular file", false},
      {dir.path(), true, "not a regular file", false},
      {dir.Join("link"), true, "hello", true},
      {dir.Join("zero"), true, "not a regular file", false},
  };
  for (const Case& c : cases) {
    auto got = ReadBoundedFile(c.path, {.max_bytes = 1024, .follow_links = c.follow});
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    if (c.ok && c.want) {
      EXPECT_EQ(*got, c.want) << c.path;
    } else if (!c.ok) {
      EXPECT_EQ(got.error().Message(), c.want) << c.path;
    }
  }

  // The default 1 MiB limit applies here; the refused link shows as the ELOOP errno from open.
  auto link = ReadBoundedFile(dir.Join("link"), {.follow_links = false});
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(ErrnoOf(link.error()), ELOOP);
  auto missing = ReadBoundedFile(dir.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(ReadBoundedFile(dir.Join("big"), {.max_bytes = 1 << 20}).value().size(), 1025u);
  // 1000 is not a multiple of 1024, so the limit prints in bytes; a zero limit refuses any
  // nonempty file and prints as 0 bytes.
  EXPECT_EQ(ReadBoundedFile(dir.Join("big"), {.max_bytes = 1000}).error().Message(),
            "larger than 1000 bytes");
  EXPECT_EQ(ReadBoundedFile(dir.Join("big"), {.max_bytes = 0}).error().Message(),
            "larger than 0 bytes");
}

}  // namespace
}  // namespace pylar::base
