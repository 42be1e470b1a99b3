#include "pkg/connprobe/tracer/tracer.h"

#include <gtest/gtest.h>

namespace kelvane::connprobe::tracer {
namespace {

class Rows final : public collector::NetstatConnectionCollector {
 public:
  Rows(size_t v4, size_t v6) : v4_(v4), v6_(v6) {}
  std::expected<std::vector<collector::Row>, util::Error> GetConnections(const std::string& kind) override {
    if (fail_) return std::unexpected(util::Error("table gone"));
    if (kind.starts_with("udp")) {
      std::vector<collector::Row> out(kind == "udp4" ? udp_ : 0);
      for (size_t i = 0; i < out.size(); i++) out[i] = {"0.0.0.0", static_cast<uint16_t>(i), "", 0, 8, "LISTEN"};
      return out;
    }
    std::vector<collector::Row> out(kind == "tcp4" ? v4_ : v6_);
    for (size_t i = 0; i < out.size(); i++) {
      out[i] = {kind == "tcp4" ? "127.0.0.1" : "::1", static_cast<uint16_t>(i), "127.0.0.1", 1, 7, "ESTABLISHED"};
    }
    return out;
  }
  bool fail_ = false;
  size_t udp_ = 0;

 private:
  size_t v4_, v6_;
};

TEST(NetstatTracer, LimitAndOrder) {
  auto src = std::make_shared<Rows>(6000, 4001);
  NetstatTracer t(std::make_shared<collector::NetstatCollector>(src), config::PlatformConfig());
  EXPECT_FALSE(t.Start());
  auto conns = t.GetConnections();
  ASSERT_TRUE(conns);
  ASSERT_EQ(conns->Conns.size(), 10000u);
  EXPECT_EQ(conns->Conns.front().Family, common::ConnectionFamily::IPv4);
  EXPECT_EQ(conns->Conns.back().Family, common::ConnectionFamily::IPv6);
  t.TracerConfig().MaxConnections = 0;
  EXPECT_TRUE(t.GetConnections()->Conns.empty());
  src->fail_ = true;
  EXPECT_EQ(t.GetConnections().error().message(), "table gone");
  EXPECT_FALSE(config::PlatformConfig().CollectUDPConns);
  EXPECT_EQ(Asset("other").error().message(), "Asset other not found");
}

// With a configuration that collects UDP, its rows follow the TCP rows;
// the platform's record never reads them.
TEST(NetstatTracer, UDPWhenAsked) {
  auto src = std::make_shared<Rows>(2, 1);
  src->udp_ = 3;
  auto collector = std::make_shared<collector::NetstatCollector>(src);
  NetstatTracer platform(collector, config::PlatformConfig());
  EXPECT_EQ(platform.GetConnections()->Conns.size(), 3u);
  NetstatTracer both(collector, config::DefaultConfig());
  auto conns = both.GetConnections();
  ASSERT_TRUE(conns);
  ASSERT_EQ(conns->Conns.size(), 6u);
  EXPECT_EQ(conns->Conns[2].Type, common::ConnectionType::TCP);
  EXPECT_EQ(conns->Conns[3].Type, common::ConnectionType::UDP);
  EXPECT_EQ(conns->Conns[3].Direction, common::Direction::Unknown);
  both.TracerConfig().MaxConnections = 4;
  EXPECT_EQ(both.GetConnections()->Conns.size(), 4u);
}

// The kernel probe inflates to a BPF relocatable object with its two
// kprobes and its map; the file information is fixed.
TEST(Assets, KernelProbe) {
  auto f = AssetWithInfo("connprobe-ebpf.o");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->name, "connprobe-ebpf.o");
  EXPECT_EQ(f->size, static_cast<int64_t>(f->bytes.size()));
  EXPECT_EQ(f->mode, 0644u);
  EXPECT_FALSE(f->isDir);
  ASSERT_GT(f->bytes.size(), 64u);
  EXPECT_EQ(f->bytes.substr(0, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(static_cast<uint8_t>(f->bytes[18]) | (static_cast<uint8_t>(f->bytes[19]) << 8), 247) << "EM_BPF";
  for (const char* section : {"kprobe/tcp_v4_connect", "kprobe/tcp_v6_connect", ".maps", "license"}) {
    EXPECT_NE(f->bytes.find(section), std::string::npos) << section;
  }
  EXPECT_EQ(Asset("connprobe-ebpf.o").value_or(""), f->bytes);
}

}  // namespace
}  // namespace kelvane::connprobe::tracer
