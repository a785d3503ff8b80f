/*
 * Client::send turns one HttpRequest into one libcurl easy transfer on a handle the Client keeps
 * for its whole life, and returns an HttpResponse. Each send first resets the handle's options, so
 * nothing set for one request carries into the next, while libcurl's live connections survive the
 * reset. The body is copied into the Client and handed out by the read callback; body bytes and
 * header lines come back through the write and header callbacks straight into the response. The
 * callbacks use the Client's own members, so one Client runs one request at a time.
 */
#pragma once

// A small blocking HTTP client for the local service's own tests, on libcurl's
// easy interface. One Client keeps its connection between requests.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrery::local_service::test {

struct HttpResponse {
  // Any code other than CURLE_OK leaves status 0 when no answer arrived.
  CURLcode code = CURLE_OK;  // transport outcome; status and the rest are valid only for CURLE_OK
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Case-insensitive name match; returns the first matching header's value, or nullopt. Since
  // header_line clears the list at each status line, only the final answer's headers are searched.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  bool chunked = false;  // send the body without a length (chunked transfer)
  long timeout_ms = 5000;
  std::string ca_pem;  // trust this CA (HTTPS); empty: the system's trust store
  std::string proxy;   // "http://host:port": https through a CONNECT tunnel there; empty: none
};

class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  HttpResponse send(const HttpRequest& request) {
    HttpResponse response;
    // Options from the previous request are dropped before this one's are set.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    // Keeps libcurl from using signals for its timeouts, so a timeout raises no signal in the test
    // process.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1 is fixed, which chunked uploads without a length rely on.
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_slist* headers = nullptr;
    // libcurl does not copy this list, so it is kept until after curl_easy_perform and freed
    // there.
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    // The body is copied into the Client, where read() serves it from upload_pos_, reset to 0 for
    // each request.
    upload_ = request.body.value_or("");
    upload_pos_ = 0;
    if (request.body) {
      // CURLOPT_POST enables the upload while CUSTOMREQUEST keeps the method (PUT, for instance)
      // on the request line.
      curl_easy_setopt(curl_, CURLOPT_POST, 1L);
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Client::read);
      curl_easy_setopt(curl_, CURLOPT_READDATA, this);
      // Without a length libcurl sends the body with chunked transfer encoding.
      if (!request.chunked) {
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(upload_.size()));
      }
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    // An empty proxy string turns proxy use off, even one named by the environment.
    curl_easy_setopt(curl_, CURLOPT_PROXY, request.proxy.c_str());
    // With a proxy, https goes through a CONNECT tunnel at it.
    if (!request.proxy.empty()) curl_easy_setopt(curl_, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_blob ca{};
    if (!request.ca_pem.empty()) {
      ca.data = const_cast<char*>(request.ca_pem.data());
      ca.len = request.ca_pem.size();
      // CURL_BLOB_COPY makes libcurl copy the PEM, so the blob on the stack may go out of scope.
      ca.flags = CURL_BLOB_COPY;
      curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca);
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::header_line);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &response.headers);
    response.code = curl_easy_perform(curl_);
    // Read even after a transport failure; it stays 0 when no answer came.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response.status);
    curl_slist_free_all(headers);
    return response;
  }

 private:
  // Hands out at most size * count bytes from where the last call stopped; returning 0 once all is
  // sent ends the upload, and an empty body ends it at once.
  static size_t read(char* buffer, size_t size, size_t count, void* self) {
    auto* client = static_cast<Client*>(self);
    const size_t n = std::min(size * count, client->upload_.size() - client->upload_pos_);
    client->upload_.copy(buffer, n, client->upload_pos_);
    client->upload_pos_ += n;
    return n;
  }
  // Appends each piece of the body; returning the full count tells libcurl it was all taken.
  static size_t write(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  }
  // Splits "Name: value" lines at the first colon and trims leading spaces and the trailing CR LF:
  // "Content-Length: 5\r\n" gives ("Content-Length", "5"). Lines without a colon, such as the
  // blank line that ends the headers, are dropped; a status line clears what came before it.
  static size_t header_line(char* data, size_t size, size_t count, void* out) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
    std::string_view line(data, size * count);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
      headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    } else if (line.rfind("HTTP/", 0) == 0) {
      headers->clear();  // a new status line (after a 100 Continue)
    }
    return size * count;
  }

  CURL* curl_;
  std::string upload_;
  // Next byte of upload_ that read() hands out.
  size_t upload_pos_ = 0;
};

}  // namespace orrery::local_service::test
