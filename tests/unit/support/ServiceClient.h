// A raw HTTP client for the service tests: one TCP connection to 127.0.0.1, requests written as
// given, responses read with their chunked or counted body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

namespace service_test {

// The text of the first element named `name` in `xml`, or "(none)".
inline std::string ElementText(const std::string& xml, const std::string& name) {
    std::smatch match;
    if (std::regex_search(xml, match,
                          std::regex("<" + name + "(?: [^>]*)?>([^<]*)</" + name + ">")))
        return match[1];
    return "(none)";
}

inline const char* const kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:ns=\"http://tempuri.org/ns.xsd\">"
    "<SOAP-ENV:Body>";
inline const char* const kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// A SOAP 1.1 envelope around `body`.
inline std::string Envelope(const std::string& body) {
    return kEnvelopeStart + body + kEnvelopeEnd;
}

struct HttpResponse {
    int status = 0;
    std::string headers;
    std::string body;
    bool closed = false;  // the server closed the connection after it
};

class ServiceClient {
  public:
    // Connects to 127.0.0.1:port, from `source` (another loopback address) when given.
    explicit ServiceClient(int port, int timeoutMs = 10000, const char* source = nullptr)
        : timeoutMs_(timeoutMs) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (source != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, source, &local.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ServiceClient() {
        if (fd_ >= 0) close(fd_);
    }
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Ends the sending side (the server reads the end of the stream), keeps the receiving one.
    void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

    bool SendRaw(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Posts `body` with a counted length.
    bool Post(const std::string& body, const std::string& contentType = "text/xml; charset=utf-8",
              const std::string& extraHeaders = "") {
        std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                              extraHeaders + "\r\n" + body;
        return SendRaw(request);
    }

    // Reads one response; status 0 when the connection closed or timed out first.
    HttpResponse Read() {
        HttpResponse response;
        size_t headerEnd;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) {
                response.closed = true;
                return response;
            }
        }
        response.headers = buffer_.substr(0, headerEnd);
        buffer_.erase(0, headerEnd + 4);
        std::sscanf(response.headers.c_str(), "HTTP/1.%*d %d", &response.status);
        std::string lower = response.headers;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("transfer-encoding: chunked") != std::string::npos) {
            while (true) {
                size_t lineEnd;
                while ((lineEnd = buffer_.find("\r\n")) == std::string::npos)
                    if (!Fill()) return Closed(response);
                size_t size = std::stoul(buffer_.substr(0, lineEnd), nullptr, 16);
                while (buffer_.size() < lineEnd + 2 + size + 2)
                    if (!Fill()) return Closed(response);
                response.body += buffer_.substr(lineEnd + 2, size);
                buffer_.erase(0, lineEnd + 2 + size + 2);
                if (size == 0) break;
            }
        } else if (size_t at = lower.find("content-length:"); at != std::string::npos) {
            size_t length = std::stoul(lower.substr(at + 15));
            while (buffer_.size() < length)
                if (!Fill()) return Closed(response);
            response.body = buffer_.substr(0, length);
            buffer_.erase(0, length);
        } else {
            while (Fill()) {
            }
            response.body = buffer_;
            buffer_.clear();
            response.closed = true;
        }
        return response;
    }

    HttpResponse Call(const std::string& body) {
        if (!Post(body)) return HttpResponse{0, "", "", true};
        return Read();
    }

    // Whether the server has closed the connection (waits up to the time-out for it).
    bool ClosedByServer() {
        if (!buffer_.empty()) return false;
        return !Fill();
    }

  private:
    static HttpResponse Closed(HttpResponse response) {
        response.status = 0;
        response.closed = true;
        return response;
    }
    bool Fill() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs_) <= 0) return false;
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    int timeoutMs_;
    std::string buffer_;
};

}  // namespace service_test
