// The engine's file layer over standard I/O streams.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/zu_file.h"
#include "test_support.h"

namespace {

// Checks the file layer's contract from open to close against real files in a temporary directory
// that belongs to the fixture. Tests write their input with plain stdio through make, open it with
// zu_file_open, then ask for its size, read ranges with zu_file_mmap and give those back with
// zu_file_munmap before closing. A successful open returns 0 and stores a stream; a refused one
// returns -1 and stores null. The last test covers broken preconditions, which must end the
// process instead of returning an error.
class ZuFile : public ::testing::Test {
   protected:
    std::string make(const char *name, const std::vector<uint8_t> &bytes) {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        // An empty vector's data() may be null, so nothing is passed to fwrite; opening with "wb"
        // has already created the empty file.
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    }
    temp_dir tmp{"zu_file"};
    // Bound to tmp's member, so tmp must stay declared first: members are initialised in
    // declaration order.
    const std::string &dir = tmp.path;
};

TEST_F(ZuFile, MissingFileStoresNoneAndFails) {
    FILE *fd = (FILE *)&fd;  // anything but none, to see it overwritten
    EXPECT_EQ(zu_file_open((dir + "/missing").c_str(), ZU_FILE_READ, &fd), -1);
    EXPECT_EQ(fd, nullptr);
}

TEST_F(ZuFile, ReadsRangesOfAFile) {
    std::vector<uint8_t> bytes(1000);
    // The pattern repeats only after 256 bytes, so a read from a wrong nearby offset shows up:
    // byte 0 is 3, while byte 990 is 6933 mod 256 = 21.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 7 + 3);
    std::string path = make("data", bytes);
    FILE *fd = nullptr;
    ASSERT_EQ(zu_file_open(path.c_str(), ZU_FILE_READ, &fd), 0);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(zu_file_size(fd), 1000u);
    EXPECT_EQ(ftell(fd), 1000) << "the position is left at the end";

    // The size query left the position at the end, so this passes only if the read seeks to the
    // requested offset itself.
    uint8_t *all = (uint8_t *)zu_file_mmap(fd, 1000, 0);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(memcmp(all, bytes.data(), 1000), 0);
    EXPECT_EQ(zu_file_munmap(all, 1000), 0);

    uint8_t *part = (uint8_t *)zu_file_mmap(fd, 10, 990);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(memcmp(part, bytes.data() + 990, 10), 0);
    EXPECT_EQ(zu_file_munmap(part, 10), 0);

    // 990 + 11 is one byte past the end: a range that does not fit yields null, not a partial
    // buffer, so there is nothing to release.
    EXPECT_EQ(zu_file_mmap(fd, 11, 990), nullptr) << "short read";
    EXPECT_EQ(zu_file_mmap(fd, 1001, 0), nullptr) << "short read";
    EXPECT_EQ(zu_file_close(fd), 0);
}

TEST_F(ZuFile, EmptyFileHasSizeZero) {
    std::string path = make("empty", {});
    FILE *fd = nullptr;
    ASSERT_EQ(zu_file_open(path.c_str(), ZU_FILE_READ, &fd), 0);
    EXPECT_EQ(zu_file_size(fd), 0u);
    EXPECT_EQ(zu_file_close(fd), 0);
}

TEST_F(ZuFile, DirectoryCannotBeRead) {
    // fopen of a directory succeeds on Linux; then not a single byte of it can be
    // read, whatever size the stream reports.
    FILE *fd = nullptr;
    // Both outcomes are accepted: a refusal at open, which must also store null, or a stream from
    // which no byte can be read.
    if (zu_file_open(dir.c_str(), ZU_FILE_READ, &fd) != 0) {
        EXPECT_EQ(fd, nullptr);
        return;
    }
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(zu_file_mmap(fd, 1, 0), nullptr);
    zu_file_close(fd);
}

// A sparse file of the given size (no data blocks are written).
static std::string sparse_file(const std::string &path, long long size) {
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // Growing an empty file this way leaves a hole that reads as zeros, so even huge sizes cost
    // almost no disk space.
    EXPECT_EQ(ftruncate(fileno(f), (off_t)size), 0);
    fclose(f);
    return path;
}

TEST_F(ZuFile, OnlyRegularFilesUpToTheCapAreOpened) {
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct row {
        const char *what;
        std::string path;
        int status;
        uint32_t size;  // when opened
    } rows[] = {
        {"directory", dir, -1, 0},
        {"character device", "/dev/null", -1, 0},
        {"FIFO without writer", fifo, -1, 0},
        {"one byte above the cap", sparse_file(dir + "/above", (long long)ZU_FILE_MAX + 1), -1, 0},
        // 2 GiB where off_t can express it (a 32-bit off_t cannot even make the file).
        {"2 GiB", sizeof(off_t) > 4 ? sparse_file(dir + "/huge", 2ll << 30) : dir, -1, 0},
        {"exactly the cap", sparse_file(dir + "/cap", ZU_FILE_MAX), 0, ZU_FILE_MAX},
        {"symbolic link to a regular file", "", 0, 3},
    };
    // The link may be made before its target exists; it only has to resolve by the time the loop
    // opens it.
    ASSERT_EQ(symlink((dir + "/three").c_str(), (dir + "/link").c_str()), 0);
    make("three", {1, 2, 3});
    // Index 6 is the symbolic link row, so a row inserted above it must move this index too.
    rows[6].path = dir + "/link";
    // Opening a FIFO without writer would block for ever: the alarm ends a hang
    // as a failure instead.
    alarm(20);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Reset to a non-null value for each row, so that a refusal has to store null itself.
        FILE *fd = (FILE *)&fd;
        EXPECT_EQ(zu_file_open(r.path.c_str(), ZU_FILE_READ, &fd), r.status);
        if (r.status != 0) {
            EXPECT_EQ(fd, nullptr);
            continue;
        }
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(zu_file_size(fd), r.size);
        EXPECT_EQ(zu_file_close(fd), 0);
    }
    // Cancels the pending alarm, which would otherwise kill the process during a later test.
    alarm(0);
}

TEST_F(ZuFile, ReadsAboveTheCapAreRefusedBeforeAllocating) {
    std::string path = make("small", {1, 2, 3});
    FILE *fd = nullptr;
    ASSERT_EQ(zu_file_open(path.c_str(), ZU_FILE_READ, &fd), 0);
    EXPECT_EQ(zu_file_mmap(fd, ZU_FILE_MAX + 1, 0), nullptr);
    EXPECT_EQ(zu_file_mmap(fd, UINT32_MAX, 0), nullptr);
    // The refused requests must leave the stream usable, so an ordinary read of the whole file
    // still succeeds.
    void *three = zu_file_mmap(fd, 3, 0);
    EXPECT_NE(three, nullptr);
    zu_file_munmap(three, 3);
    zu_file_close(fd);
}

using ZuFileDeathTest = ZuFile;

// GoogleTest runs suites whose names end in DeathTest first, hence the alias. Each statement runs
// in a child process, and the pattern is matched against what the child prints to stderr.
TEST_F(ZuFileDeathTest, BrokenContractsAssert) {
#ifdef SONIVALE_TESTS_EMULATED
    // Under qemu-user the re-executed child of the threadsafe style cannot start.
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    // This style re-executes the test binary for each child instead of continuing from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    FILE *fd = nullptr;
    EXPECT_DEATH(zu_file_open("x", 2, &fd), "mode == ZU_FILE_READ");
    EXPECT_DEATH(zu_file_open(nullptr, ZU_FILE_READ, &fd), "path");
    EXPECT_DEATH(zu_file_size(nullptr), "src/zu_file.*fd");
    EXPECT_DEATH(zu_file_mmap(nullptr, 1, 0), "src/zu_file.*fd");
    EXPECT_DEATH(zu_file_close(nullptr), "src/zu_file.*fd");
}

}  // namespace
