/*
 * Gives the tests a plain HTTP client and a WebSocket client over loopback sockets. An HTTP
 * exchange sends one request and collects bytes until the server closes or time runs out. A
 * WsClient must first complete open; after that, received bytes gather in pending, parse cuts
 * whole frames out of them, and text messages queue in inbox while pongs and the closing state are
 * kept in members. The waiting methods each work against one deadline fixed at their start.
 */
#include "web_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace webtest {

// Never negative, because poll takes a negative timeout as "wait for ever".
static int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

static std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// getline leaves the "\r" of a header line, so it is stripped at the end only. For a lone "\r", b
// is 0 and e is npos; e - b + 1 then wraps to 0 and the result is empty.
static std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

static std::string base64(const unsigned char *data, size_t n) {
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: 16
    // bytes need 24 + 1. The resize below drops the NUL.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// Returns a connected descriptor that the caller must close, or -1 with errno telling why. A
// rcvbuf_bytes of 0 keeps the system's buffer size; a null or empty source leaves the local
// address to the kernel.
int connect_local(int port, int rcvbuf_bytes, const char *source) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Before connect, so that the advertised window is small from the start.
    if (rcvbuf_bytes > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf_bytes, sizeof rcvbuf_bytes);
    if (source && *source) {
        // The port stays 0, so the kernel picks a free one.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            // close may overwrite errno, and WsClient::open reports it.
            const int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    const int one = 1;
    // Turns off Nagle's algorithm, so small frames leave at once and are not held back for an
    // acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Tries at least once, even with a timeout of 0. Each successful probe is a real connection, which
// the server sees open and close.
bool wait_for_port(int port, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        const int fd = connect_local(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < deadline);
    return false;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

static bool send_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return where SIGPIPE would end the test program. On a WsClient's socket,
        // which is non-blocking after open, a full send buffer also returns false.
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Parses "Name: value" lines of a header block (after the status line).
static void parse_headers(const std::string &block, std::string &status,
                          std::map<std::string, std::string> &headers) {
    std::istringstream lines(block);
    std::string line;
    std::getline(lines, line);
    status = trim(line);
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
}

// Does not ask the server to close, so against a server that keeps the connection open the call
// lasts the full timeout.
HttpResponse http_get(int port, const std::string &path, int timeout_ms) {
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUser-Agent: sonivale-test\r\n\r\n";
    return http_exchange(port, request, timeout_ms);
}

// Content-Length is not consulted: reading ends when the server closes or at the deadline.
// complete therefore says only that the header block arrived, not that the body is whole. If
// connecting or sending fails, the default response is returned.
HttpResponse http_exchange(int port, const std::string &request, int timeout_ms) {
    HttpResponse r;
    const int fd = connect_local(port);
    if (fd < 0) return r;
    if (!send_all(fd, request)) {
        close(fd);
        return r;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string data;
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, remaining_ms(deadline));
        if (ready <= 0) break;  // timeout: the server kept the connection open
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r.closed_by_server = true;  // EOF or reset
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    r.bytes_received = data.size();
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.complete = true;
    parse_headers(data.substr(0, end), r.status_line, r.headers);
    r.body = data.substr(end + 4);
    return r;
}

// WsClient::open searches this text for the Origin line in order to replace it, so the two
// spellings must stay identical.
std::string ws_handshake(int port, const std::string &protocol, const std::string &key) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " +
           key +
           "\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: " +
           protocol + "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Builds a single final frame. The payload must stay below 65536 bytes, since the 64-bit length
// form is not produced.
std::string ws_frame(int opcode, const std::string &payload, bool masked, uint32_t mask) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(mask_bit | static_cast<char>(payload.size())));
    } else {
        // 126 announces a 16-bit length, high byte first: 300 bytes are written as 126, 1, 44.
        frame.push_back(static_cast<char>(mask_bit | 126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xff));
    }
    if (!masked) return frame + payload;
    const unsigned char key[4] = {static_cast<unsigned char>(mask >> 24),
                                  static_cast<unsigned char>(mask >> 16),
                                  static_cast<unsigned char>(mask >> 8),
                                  static_cast<unsigned char>(mask)};
    // The key travels in front of the payload; the receiver applies the same XOR to undo it.
    frame.append(reinterpret_cast<const char *>(key), 4);
    for (size_t i = 0; i < payload.size(); i++)
        frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return frame;
}

// Connects, upgrades and checks the server's answer, all reads sharing one deadline. On failure
// error names the step that failed, and a socket already connected stays in fd for close_socket.
bool WsClient::open(int port, const std::string &protocol, int timeout_ms) {
    fd = connect_local(port, rcvbuf, source.empty() ? nullptr : source.c_str());
    if (fd < 0) {
        error = std::string("connect: ") + strerror(errno);
        return false;
    }
    unsigned char nonce[16];
    // A fresh key for each connection, so an accept value from an earlier handshake cannot match.
    RAND_bytes(nonce, sizeof nonce);
    const std::string key = base64(nonce, sizeof nonce);
    std::string request = ws_handshake(port, protocol, key);
    if (!origin.empty()) {
        const std::string standard = "Origin: http://127.0.0.1:" + std::to_string(port);
        request.replace(request.find(standard), standard.size(), "Origin: " + origin);
    }
    if (!send_all(fd, request)) {
        error = "handshake send failed";
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string data;
    char buf[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) {
            error = "handshake timeout";
            return false;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            error = "connection closed during handshake";
            closed = true;
            return false;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    std::string status;
    std::map<std::string, std::string> headers;
    parse_headers(data.substr(0, end), status, headers);
    // The server's first frames may arrive in the same read as the headers; they are kept for
    // parse.
    pending = data.substr(end + 4);
    // rfind with position 0 tests for a prefix only.
    if (status.rfind("HTTP/1.1 101", 0) != 0) {
        error = "status: " + status;
        return false;
    }
    // RFC 6455 4.2.2: accept = base64(SHA-1(key + GUID)).
    const std::string guid = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(guid.data()), guid.size(), digest);
    if (headers["sec-websocket-accept"] != base64(digest, sizeof digest)) {
        error = "bad Sec-WebSocket-Accept";
        return false;
    }
    protocol_reply = headers["sec-websocket-protocol"];
    // Set only now: the handshake reads rely on poll alone, but pump reads until the socket would
    // block and would hang on a blocking one.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

// Moves the complete frames from pending into out. True means "no error", which includes "more
// bytes needed" and a close frame; false is kept for frames this client does not accept.
bool WsClient::parse(std::deque<std::string> &out) {
    for (;;) {
        if (pending.size() < 2) return true;
        const auto *b = reinterpret_cast<const unsigned char *>(pending.data());
        const bool fin = b[0] & 0x80;
        const int opcode = b[0] & 0x0f;
        // RFC 6455 forbids a server to mask its frames.
        if (b[1] & 0x80) {
            error = "server frame is masked";
            return false;
        }
        uint64_t len = b[1] & 0x7f;
        size_t head = 2;
        // The bytes 126, 1, 44 give a length of 300 and a 4-byte head; 127 is followed by eight
        // length bytes, high byte first.
        if (len == 126) {
            if (pending.size() < 4) return true;
            len = (uint64_t{b[2]} << 8) | b[3];
            head = 4;
        } else if (len == 127) {
            if (pending.size() < 10) return true;
            len = 0;
            for (int i = 0; i < 8; i++) len = (len << 8) | b[2 + i];
            head = 10;
        }
        // An incomplete frame stays untouched in pending and is parsed again from its start once
        // more bytes have come.
        if (pending.size() < head + len) return true;
        std::string payload = pending.substr(head, static_cast<size_t>(len));
        pending.erase(0, head + static_cast<size_t>(len));
        if (opcode == 0x8) {
            // The code is big-endian: 0x03 0xE8 is 1000. A close frame without a code is recorded
            // as 0.
            close_code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                   static_cast<unsigned char>(payload[1])
                                             : 0;
            closed = true;
            // Stops here, so bytes after a close frame are not read as messages; those before it
            // are already in out.
            return true;
        }
        if (opcode == 0x9) {
            pings++;
            // A pong has to carry the ping's payload back. With answer_pings off the ping is only
            // counted, as from a client that has stopped responding.
            if (answer_pings) send_all(fd, ws_frame(0xa, payload));
            continue;
        }
        if (opcode == 0xa) {
            pongs.push_back(std::move(payload));
            continue;
        }
        // Only unfragmented text is accepted; binary and continuation frames end here as errors.
        if (opcode != 0x1 || !fin) {
            error = "unexpected frame opcode " + std::to_string(opcode);
            return false;
        }
        out.push_back(std::move(payload));
    }
}

// Empties the socket without waiting, then parses. Parsing also runs when the peer has closed, so
// frames that arrived just before the end are still delivered.
bool WsClient::pump(std::deque<std::string> &out) {
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            pending.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
        break;
    }
    return parse(out);
}

// Queued and buffered messages come first, so those received before a close are handed out before
// "closed" is reported.
bool WsClient::next_message(std::string &message, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!parse(inbox)) return false;
        if (!inbox.empty()) {
            message = inbox.front();
            inbox.pop_front();
            return true;
        }
        if (closed) {
            error = "closed";
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) {
            error = "timeout";
            return false;
        }
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) pending.append(buf, static_cast<size_t>(n));
        // A wake-up without data is no error; the loop goes back to poll with the time that is
        // left.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
    }
}

// Messages that do not match are consumed and lost to later calls.
bool WsClient::wait_for(const std::string &want, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string m;
    while (remaining_ms(deadline) > 0) {
        if (!next_message(m, remaining_ms(deadline))) return false;
        if (m == want) return true;
    }
    error = "timeout";
    return false;
}

bool WsClient::send_text(const std::string &text) {
    return send_all(fd, ws_frame(0x1, text));
}

// Sends the bytes with no framing, so the caller can build broken or partial frames.
bool WsClient::send_raw(const std::string &bytes) {
    return send_all(fd, bytes);
}

// count is the total held in pongs, not the number arriving during this call. Text messages met on
// the way stay in inbox for next_message.
bool WsClient::wait_pongs(size_t count, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pongs.size() < count) {
        if (!parse(inbox)) return false;
        // The pongs may have been in pending already; without this check the poll below could wait
        // for data that never comes.
        if (pongs.size() >= count) break;
        if (closed) {
            error = "closed";
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) {
            error = "timeout";
            return false;
        }
        if (!pump(inbox)) return false;
    }
    return true;
}

// Succeeds on a close frame as well as on a dropped connection. Messages read while waiting are
// thrown away.
bool WsClient::wait_closed(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::deque<std::string> ignored;
    while (!closed) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
        if (!pump(ignored)) return false;
    }
    return true;
}

void WsClient::close_socket() {
    if (fd >= 0) close(fd);
    // Makes a second call harmless: the number may by then belong to another descriptor.
    fd = -1;
}

}  // namespace webtest
