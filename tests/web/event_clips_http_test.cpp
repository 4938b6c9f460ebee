// GET /events/<name> from a real client: the clip store's files with their type
// and byte ranges, and nothing else of the file system, whatever the path tries.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio_level_service.h"
#include "event_clips_http.h"
#include "log_capture.h"
#include "test_support.h"
#include "web_client.h"

namespace {

// The directory is compiled in through a macro, and the real page files are only read from it; the
// service under test gets copies.
const std::string kHtmlDir = SONIVALE_TEST_HTML_DIR;
// Read during static initialisation, before a test changes resource_path, so that TearDown can put
// the original pointer back.
const char *const kDefaultResourcePath = resource_path;
const std::string kClip = "1765432101234-17.flac";
// Every file outside the store holds this text; no answer may carry it.
const std::string kSecret = "SECRET-NOT-TO-BE-SERVED";

// The ASSERT returns from this helper alone, so a caller carries on after a failed open, with the
// failure recorded.
void write_file(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// The count includes ".", ".." and the descriptor opendir itself holds, so it is useful only for
// comparing two calls. Without /proc it is 0.
int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

// Bytes that differ at every offset, so that a range off by one compares unequal.
std::string clip_bytes(size_t n) {
    std::string s(n, '\0');
    // i * 131 alone repeats every 256 bytes; i / 251 breaks that period. Offset 0 gives 0, while
    // offset 256 gives 33536 + 1, whose low byte is 1.
    for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + i / 251) & 0xFF);
    return s;
}

// Each test gets a fresh directory tree and a running service. The store holds one real clip among
// decoys, and the decoy files carry kSecret, so a leak shows in the body whatever the status says.
// The service runs in this process, which lets tests change its globals and count its descriptors.
class EventClipsHttp : public ::testing::Test {
   protected:
    // Declared first because html and events are built from its path, and members are initialised
    // in declaration order.
    temp_dir home{"sonivale-clips-web"};
    std::string html = home.path + "/html";
    std::string events = home.path + "/events";
    std::string clip = clip_bytes(100000);
    std::string page;

    void SetUp() override {
        clear_log();
        ASSERT_EQ(mkdir(html.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(events.c_str(), 0700), 0);
        // The resource directory has to be a sibling of the store inside home, so that
        // "../html/..." names a real file there. Hence the copies.
        for (const char *f : {"test.html", "favicon.ico", "sonivale-logo.png"})
            write_file(html + "/" + f, webtest::read_file(kHtmlDir + "/" + f));
        page = webtest::read_file(html + "/test.html");
        write_file(events + "/" + kClip, clip);
        // These lie outside the store but within reach of a "../" path.
        write_file(home.path + "/apppid", kSecret);
        write_file(html + "/configparams.xml", kSecret);
        write_file(home.path + "/secret.flac", kSecret);
        // These lie in the store itself, under names that must not count as clips: another
        // extension, a suffix after .flac, and a number with a leading zero.
        write_file(events + "/notes.txt", kSecret);
        write_file(events + "/1-1.flac.part", kSecret);
        write_file(events + "/01-2.flac", kSecret);
        write_file(home.path + "/2-2.flac", kSecret);
        // The link has a clip's name but its target holds kSecret, so following it would put the
        // text in the answer.
        ASSERT_EQ(symlink((home.path + "/apppid").c_str(), (events + "/5-5.flac").c_str()), 0);
        ASSERT_EQ(mkdir((events + "/6-6.flac").c_str(), 0700), 0);
        // The service is given bare pointers into html and events, so neither string may change or
        // go away until the service thread has been joined.
        resource_path = html.c_str();
        event_clips_dir.store(events.c_str());
        // The previous test's TearDown left the stop flag at 1; it has to be cleared before the
        // service starts.
        force_exit_webserver.store(0);
        ASSERT_EQ(Initilize_websockets(), 1);
        ASSERT_TRUE(webtest::wait_for_port(WEB_SERVICE_PORT, 5000));
    }
    void TearDown() override {
        // Flag first, then join, and only then the pointers: until the join returns, the service
        // thread may still be using them.
        force_exit_webserver.store(1);
        Join_websockets();
        resource_path = kDefaultResourcePath;
        event_clips_dir.store(nullptr);
    }
    webtest::HttpResponse get(const std::string &path, const std::string &headers = "",
                              const std::string &method = "GET") {
        // "Connection: close" lets http_exchange finish at end of file instead of waiting for its
        // timeout. Text passed in headers must end each line with "\r\n". The path is sent exactly
        // as given, so dots and percent signs reach the server untouched.
        return webtest::http_exchange(WEB_SERVICE_PORT, method + " " + path +
                                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                            headers + "Connection: close\r\n\r\n");
    }
};

// In "HTTP/1.1 200 OK" the code occupies characters 9 to 11, hence the minimum length of 12. A
// connection closed without an answer has an empty status line and gives -1.
int status_of(const webtest::HttpResponse &r) {
    return r.status_line.size() >= 12 ? std::stoi(r.status_line.substr(9, 3)) : -1;
}

TEST_F(EventClipsHttp, AStoredClipIsServedWholeAsFlac) {
    webtest::HttpResponse r = get("/events/" + kClip);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(status_of(r), 200) << r.status_line;
    EXPECT_EQ(r.headers["content-type"], "audio/flac");
    EXPECT_EQ(r.headers["content-length"], std::to_string(clip.size()));
    EXPECT_EQ(r.headers["accept-ranges"], "bytes");
    EXPECT_TRUE(r.body == clip) << r.body.size() << " bytes";

    // HEAD must announce the same length as GET while sending no body.
    r = get("/events/" + kClip, "", "HEAD");
    EXPECT_EQ(status_of(r), 200);
    EXPECT_EQ(r.headers["content-length"], std::to_string(clip.size()));
    EXPECT_TRUE(r.body.empty());
}

TEST_F(EventClipsHttp, ByteRangesLetABrowserSeek) {
    const size_t n = clip.size();
    struct row {
        std::string range;
        int status;
        size_t first, last;  // for 206
    };
    // With n = 100000, an end past the file is cut to the last byte, so 99000-200000 becomes
    // 99000-99999. "-10" means the last ten bytes, 99990-99999. A start at n cannot be satisfied
    // and gives 416. Several ranges, a reversed range or an unknown unit are ignored, and the
    // whole file comes with 200.
    const std::vector<row> rows = {
        {"bytes=0-", 206, 0, n - 1},
        {"bytes=0-0", 206, 0, 0},
        {"bytes=100-4195", 206, 100, 4195},
        {"bytes=4096-8191", 206, 4096, 8191},
        {"bytes=99000-200000", 206, 99000, n - 1},
        {"bytes=-10", 206, n - 10, n - 1},
        {"bytes=" + std::to_string(n - 1) + "-", 206, n - 1, n - 1},
        {"bytes=" + std::to_string(n) + "-", 416, 0, 0},
        {"bytes=0-1,5-9", 200, 0, 0},
        {"bytes=9-5", 200, 0, 0},
        {"lines=1-2", 200, 0, 0},
    };
    for (const row &c : rows) {
        webtest::HttpResponse r = get("/events/" + kClip, "Range: " + c.range + "\r\n");
        ASSERT_TRUE(r.complete) << c.range;
        EXPECT_EQ(status_of(r), c.status) << c.range << ": " << r.status_line;
        if (c.status == 206) {
            EXPECT_EQ(r.headers["content-range"], "bytes " + std::to_string(c.first) + "-" +
                                                      std::to_string(c.last) + "/" + std::to_string(n))
                << c.range;
            // Both ends of a range are inclusive, hence the + 1: 100-4195 is 4096 bytes.
            EXPECT_TRUE(r.body == clip.substr(c.first, c.last - c.first + 1)) << c.range;
            EXPECT_EQ(r.headers["content-type"], "audio/flac");
        } else if (c.status == 416) {
            EXPECT_EQ(r.headers["content-range"], "bytes */" + std::to_string(n));
            EXPECT_TRUE(r.body.empty());
        } else {
            EXPECT_TRUE(r.body == clip) << c.range << ": " << r.body.size() << " bytes";
        }
    }
    // If-Range names a version of the file the service cannot check: whole file.
    webtest::HttpResponse r = get("/events/" + kClip, "Range: bytes=0-9\r\nIf-Range: \"x\"\r\n");
    EXPECT_EQ(status_of(r), 200);
    EXPECT_TRUE(r.body == clip);
}

// Every path that is not a clip of the store: 404 when it stays under /events/,
// the page (as for any unknown path) when the library's normalisation took it
// elsewhere, or a refusal by the library itself (400, or a hang-up for an
// encoded NUL); never another file.
TEST_F(EventClipsHttp, NoOtherPathReachesTheFileSystem) {
    struct row {
        const char *path;
        bool under_events;  // still /events/... after the library's decoding
    };
    const row rows[] = {
        {"/events/notes.txt", true},
        {"/events/1-1.flac.part", true},
        {"/events/01-2.flac", true},
        {"/events/5-5.flac", true},  // a symbolic link to a file outside
        {"/events/6-6.flac", true},  // a directory
        {"/events/7-7.flac", true},  // not there
        {"/events/", true},
        {"/events/" "1765432101234-17.flac/", true},
        {"/events/" "1765432101234-17.flac.part", true},
        {"/events/../apppid", false},
        {"/events/../html/configparams.xml", false},
        {"/events/..%2fapppid", false},
        {"/events/%2e%2e/apppid", false},
        {"/events/%2e%2e%2fapppid", false},
        {"/events/....//apppid", true},
        {"/events/..\\apppid", true},
        {"/events//etc/passwd", true},
        {"/events/%2fetc%2fpasswd", true},
        {"/events/../2-2.flac", false},
        {"/events/../events/../secret.flac", false},
        {"/events/./../apppid", false},
        {"/events/1765432101234-17.flac%00.txt", true},
        {"/events/%31765432101234-17.flac", true},
        {"/events/../../../../etc/passwd", false},
        {"/events/~/apppid", true},
        {"/events/*.flac", true},
        {"/events/1765432101234-17.flac?x=../../apppid", true},
        {"/events/1765432101234-17.flac#../apppid", true},
        {"/events", false},
        {"/eventsx/" "1765432101234-17.flac", false},
        {"/EVENTS/" "1765432101234-17.flac", false},
        {"/html/configparams.xml", false},
        {"/apppid", false},
        {"/../apppid", false},
    };
    for (const row &c : rows) {
        // A new connection for each row, so a refusal or hang-up cannot affect the next one.
        webtest::HttpResponse r = get(c.path);
        const int status = status_of(r);
        // Checked before the status is looked at, so it holds for error pages too.
        EXPECT_EQ(r.body.find(kSecret), std::string::npos) << c.path;
        EXPECT_EQ(r.body.find("root:x:0:0"), std::string::npos) << c.path;  // /etc/passwd
        // The clip itself only for the names that are the clip's (a query or a
        // NUL cut by the library leaves its name).
        if (r.body == clip) {
            // The comparison uses the undecoded path. "%31765432101234-17.flac" passes as well,
            // because the last digit of the escape "%31" happens to be the clip's leading 1.
            EXPECT_TRUE(std::string(c.path).find(kClip) != std::string::npos) << c.path;
            continue;
        }
        if (status == 200) {
            // A 200 that is not the clip can only be the page, and only for a path that decoding
            // took out of /events/.
            EXPECT_FALSE(c.under_events) << c.path << " gave a file";
            EXPECT_EQ(r.headers["content-type"], "text/html") << c.path;
            EXPECT_TRUE(r.body == page) << c.path;
        } else if (status == -1) {
            EXPECT_TRUE(r.body.empty()) << c.path << ": hung up without an answer";
        } else if (status != 400 && status != 403) {
            EXPECT_EQ(status, 404) << c.path << ": " << r.status_line << " (" << r.body.size() << " bytes)";
        }
    }
}

TEST_F(EventClipsHttp, WithoutAStoreEveryClipIsNotFound) {
    // The service is already running here, so this also shows that the store is looked up per
    // request and not once at start.
    event_clips_dir.store(nullptr);
    webtest::HttpResponse r = get("/events/" + kClip);
    EXPECT_EQ(status_of(r), 404);
    EXPECT_TRUE(r.body.empty() || r.body.find("404") != std::string::npos);
}

TEST_F(EventClipsHttp, OnlyGetAndHeadAreAnswered) {
    // Content-Length: 0 tells the server that no body follows, so it need not wait for one. A
    // hang-up, status -1, also counts as a refusal.
    webtest::HttpResponse r = webtest::http_exchange(
        WEB_SERVICE_PORT, "POST /events/" + kClip +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_NE(status_of(r), 200) << r.status_line;
    EXPECT_FALSE(r.body == clip);
}

// A client that leaves in the middle of a clip leaves no file open behind it.
TEST_F(EventClipsHttp, AClientThatLeavesReleasesTheFile) {
    // 8 MiB against a 4096-byte receive buffer: the transfer cannot be finished when the client
    // leaves.
    const std::string big = clip_bytes(8 << 20);
    write_file(events + "/9-9.flac", big);
    const int before = open_descriptors();
    for (int i = 0; i < 3; i++) {
        const int fd = webtest::connect_local(WEB_SERVICE_PORT, 4096);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /events/9-9.flac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(write(fd, request.data(), request.size()), (ssize_t)request.size());
        char buf[1024];
        // Waiting for the first bytes proves that the answer had begun before the socket is
        // closed.
        ASSERT_GT(read(fd, buf, sizeof buf), 0);
        close(fd);
    }
    // The service notices the closed connections within a few passes.
    bool released = false;
    for (int i = 0; i < 100 && !released; i++) {
        // Fewer descriptors than before is accepted too, since an earlier connection may still
        // have been open when the baseline was taken. The loop allows about 5 seconds, 100 waits
        // of 50 ms.
        released = open_descriptors() <= before && Event_Clips_Streams() == 0;
        if (!released) usleep(50000);
    }
    EXPECT_TRUE(released) << open_descriptors() << " descriptors, " << before << " before";
    // And the whole file still goes to the next client.
    webtest::HttpResponse r = webtest::http_exchange(
        WEB_SERVICE_PORT, "GET /events/9-9.flac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        10000);
    // The size is compared separately because it gives a readable failure; EXPECT_TRUE on the
    // contents avoids printing megabytes.
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big);
}

}  // namespace
