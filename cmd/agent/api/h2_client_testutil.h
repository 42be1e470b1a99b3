// An h2 client for the tests of the agent's local API: a RawClient
// offering only "h2", each request's HEADERS sent on its own (with or
// without the request's end: a half-sent request), bodies, resets, and what the
// server did with each stream (its status, its close and the close's code)
// and with the connection (its GOAWAY).
//
//   H2Client h(port);
//   const int32_t id = h.Send("POST", "/agent/echo", "", false, {{"content-length", "100"}});
//   EXPECT_TRUE(h.Pump([&] { return h.Stream(id).closed; }, std::chrono::seconds(10)));
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/agent/api/raw_client_testutil.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::api {

class H2Client {
 public:
  struct StreamState {
    int status = 0;
    bool closed = false;
    uint32_t error = 0;  // the close's code (NGHTTP2_CANCEL: reset)
  };

  // `window` set: the initial flow-control window of its streams (0: the
  // server may send no answer's body until told).
  explicit H2Client(int port, std::optional<uint32_t> window = std::nullopt) : raw_(port, "h2") {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::OnHeader);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Client::OnFrame);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window.value_or(0)}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, window ? 1 : 0);
    Flush();
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool ok() const { return raw_.ok() && raw_.Alpn() == "h2"; }
  // A request's HEADERS (the bearer `token` when set), its end with them
  // when `end`: its stream's id (negative on an error).
  int32_t Send(std::string_view method, std::string_view path, std::string_view token, bool end,
               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", std::string(method)}, {":path", std::string(path)}, {":scheme", "https"}, {":authority", "x"}};
    if (!token.empty()) h.emplace_back("authorization", util::Sprintf("Bearer %s", token));
    h.insert(h.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : h) {
      nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                              v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    const int32_t id = nghttp2_submit_headers(session_, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, -1, nullptr,
                                              nv.data(), nv.size(), nullptr);
    Flush();
    return id;
  }
  // Body bytes of the stream `id` (its end after them when `end`), sent as
  // the server's windows let them (Pump sends on); one send at a time per
  // stream (the last one's bytes gone: Unsent).
  void SendData(int32_t id, std::string data, bool end) {
    Out& out = out_[id];
    out.data = std::move(data);
    out.sent = 0;
    nghttp2_data_provider prd{};
    prd.source.ptr = &out;
    prd.read_callback = &H2Client::ReadOut;
    nghttp2_submit_data(session_, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, id, &prd);
    Flush();
  }
  size_t Unsent(int32_t id) const {
    auto it = out_.find(id);
    return it == out_.end() ? 0 : it->second.data.size() - it->second.sent;
  }
  void Reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    Flush();
  }
  // Reads and answers the server until `done` holds (true), the connection
  // ends or `limit` passes (false unless `done` holds then).
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const bool closed = raw_.ClosedWithin(std::chrono::milliseconds(20));
      const std::string& got = raw_.got();
      if (got.size() > fed_) {
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(got.data()) + fed_, got.size() - fed_);
        fed_ = got.size();
        Flush();
      }
      closed_ = closed_ || closed;
      if (done() || closed_ || std::chrono::steady_clock::now() >= deadline) return done();
    }
  }
  StreamState Stream(int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? StreamState{} : it->second;
  }
  // Whether the server has closed the connection (seen by Pump).
  bool Closed() const { return closed_; }
  // The last stream of the server's GOAWAY, once one came.
  std::optional<int32_t> GoAway() const { return goAway_; }

 private:
  void Flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      raw_.Send(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
    }
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Client*>(user);
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self->streams_[frame->hd.stream_id].status =
          std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  struct Out {
    std::string data;
    size_t sent = 0;
  };
  static ssize_t ReadOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
    auto* out = static_cast<Out*>(source->ptr);
    const size_t n = std::min(length, out->data.size() - out->sent);
    std::memcpy(buf, out->data.data() + out->sent, n);
    out->sent += n;
    if (out->sent == out->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(user)->goAway_ = frame->goaway.last_stream_id;
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t error, void* user) {
    auto& st = static_cast<H2Client*>(user)->streams_[id];
    st.closed = true;
    st.error = error;
    return 0;
  }

  RawClient raw_;
  nghttp2_session* session_ = nullptr;
  size_t fed_ = 0;
  bool closed_ = false;
  std::optional<int32_t> goAway_;
  std::map<int32_t, StreamState> streams_;
  std::map<int32_t, Out> out_;  // by stream: its body being sent
};

}  // namespace kelvane::agent::api
