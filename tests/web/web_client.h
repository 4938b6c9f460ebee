// Minimal HTTP/1.1 and WebSocket (RFC 6455) client over plain sockets, for
// testing the audio-level service from outside, the way a browser talks to it.
#ifndef SONIVALE_TESTS_WEB_CLIENT_H
#define SONIVALE_TESTS_WEB_CLIENT_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace webtest {

using Clock = std::chrono::steady_clock;

// Connected TCP socket to 127.0.0.1:port, or -1 (errno from connect kept);
// rcvbuf_bytes > 0 sets the socket's receive buffer first; a source address
// (e.g. "127.0.0.2", any loopback address) makes the connection come from there.
int connect_local(int port, int rcvbuf_bytes = 0, const char *source = nullptr);

// Retries connect_local until it succeeds or timeout_ms passes; the socket is closed again.
bool wait_for_port(int port, int timeout_ms);

std::string read_file(const std::string &path);

struct HttpResponse {
    bool complete = false;                       // a status line and the header block arrived
    std::string status_line;                     // "HTTP/1.1 200 OK"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // everything after the header block
    bool closed_by_server = false;               // EOF or reset seen before timeout_ms
    size_t bytes_received = 0;
};

// Sends "GET path HTTP/1.1" (keep-alive, so only the server decides to close)
// and reads until the server closes the connection or timeout_ms passes.
HttpResponse http_get(int port, const std::string &path, int timeout_ms = 3000);

// Sends request as it is and reads as http_get does.
HttpResponse http_exchange(int port, const std::string &request, int timeout_ms = 3000);

// The opening handshake of a WebSocket client asking for protocol, with the
// given Sec-WebSocket-Key (ends with the blank line).
std::string ws_handshake(int port, const std::string &protocol, const std::string &key);

// One frame as a client sends it: FIN set, the opcode, masked with mask unless
// masked is false. Payloads up to 65535 bytes.
std::string ws_frame(int opcode, const std::string &payload, bool masked = true,
                     uint32_t mask = 0x12345678);

// One WebSocket connection on the given sub-protocol.
struct WsClient {
    int fd = -1;
    std::string origin;             // Origin header to send; empty: http://127.0.0.1:port
    std::string source;             // loopback address to connect from; empty: the default
    int rcvbuf = 0;                 // receive buffer in bytes; 0: the system's default
    bool answer_pings = true;       // answer each ping with its pong, as browsers do
    std::string protocol_reply;     // Sec-WebSocket-Protocol of the 101 reply
    std::string error;              // why open or a read failed
    std::string pending;            // received bytes not yet parsed into frames
    bool closed = false;            // close frame or EOF seen
    std::deque<std::string> inbox;  // parsed text messages not yet taken
    std::deque<std::string> pongs;  // payloads of the pongs received, in order
    size_t pings = 0;               // pings received
    int close_code = -1;            // status code of the server's close frame; 0 if it had none

    bool open(int port, const std::string &protocol, int timeout_ms = 3000);
    // Appends complete text messages to out; returns false on protocol error.
    bool parse(std::deque<std::string> &out);
    // Reads what is available (non-blocking socket) and parses it.
    bool pump(std::deque<std::string> &out);
    // Waits up to timeout_ms for the next text message.
    bool next_message(std::string &message, int timeout_ms);
    // Waits until a message equal to want arrives; counts the others.
    bool wait_for(const std::string &want, int timeout_ms);
    // Sends one masked text message.
    bool send_text(const std::string &text);
    // Sends bytes as they are (a frame from ws_frame, or part of one).
    bool send_raw(const std::string &bytes);
    // Waits up to timeout_ms until pongs holds at least count payloads.
    bool wait_pongs(size_t count, int timeout_ms);
    // Waits until the server ends the connection (close frame, EOF or reset).
    bool wait_closed(int timeout_ms);
    void close_socket();
    ~WsClient() { close_socket(); }
};

}  // namespace webtest

#endif
