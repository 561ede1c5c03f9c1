// The gtest main of every test binary: Mesa wants a private runtime folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* current = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (!current || stat(current, &info) != 0 || (info.st_mode & 0077) != 0 ||
      info.st_uid != getuid()) {
    std::string folder = "/tmp/pelmor-runtime-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    chmod(folder.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
