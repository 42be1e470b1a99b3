// The kernel probe the connection tracer carries as its "connprobe-ebpf.o"
// asset: counts, per process, the TCP connections it opens (IPv4 and
// IPv6). Self-contained: the helper and map declarations are spelled out
// here, so no BPF library headers are needed to build it.
#include <linux/bpf.h>
#include <linux/types.h>

#define SEC(name) __attribute__((section(name), used))
#define __uint(name, val) int(*name)[val]
#define __type(name, val) __typeof__(val)* name

static void* (*bpf_map_lookup_elem)(void* map, const void* key) = (void*)BPF_FUNC_map_lookup_elem;
static long (*bpf_map_update_elem)(void* map, const void* key, const void* value,
                                   __u64 flags) = (void*)BPF_FUNC_map_update_elem;
static __u64 (*bpf_get_current_pid_tgid)(void) = (void*)BPF_FUNC_get_current_pid_tgid;

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 10240);
  __type(key, __u32);
  __type(value, __u64);
} tcp_connects SEC(".maps");

static int count(void) {
  __u32 pid = bpf_get_current_pid_tgid() >> 32;
  __u64 one = 1;
  __u64* n = bpf_map_lookup_elem(&tcp_connects, &pid);
  if (n) {
    __sync_fetch_and_add(n, 1);
  } else {
    bpf_map_update_elem(&tcp_connects, &pid, &one, BPF_NOEXIST);
  }
  return 0;
}

SEC("kprobe/tcp_v4_connect")
int kprobe__tcp_v4_connect(void* ctx) { return count(); }

SEC("kprobe/tcp_v6_connect")
int kprobe__tcp_v6_connect(void* ctx) { return count(); }

char LICENSE[] SEC("license") = "GPL";
