#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace base {
namespace {

using testing_support::TempDir;

// More than one read buffer and more than a pipe holds, through both helpers.
TEST(File, WriteAllThenReadBack) {
  TempDir dir;
  std::string data(300 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7 % 251);
  }
  const auto path = dir.Join("f");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(WriteAll(fd, data));
  ::close(fd);

  auto whole = ReadFile(path, data.size() + 1);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(*whole, data);
  auto cut = ReadFile(path, 20000);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, data.substr(0, 20000));
  auto none = ReadFile(path, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(File, FailuresAreValues) {
  TempDir dir;
  auto missing = ReadFile(dir.Join("none"), 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  auto directory = ReadFile(dir.Str(), 100);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), "Is a directory");

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(WriteAll(full, "x").Text(), "No space left on device");
  ::close(full);
}

// A FIFO nobody writes to must not hang a reader that asked not to wait.
TEST(File, NoWaitOnAFIFOWithoutWriter) {
  TempDir dir;
  const auto path = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto got = ReadFile(path, 100, FileWait::No);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "");
}

}  // namespace
}  // namespace base
