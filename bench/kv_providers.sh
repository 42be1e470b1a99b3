#!/usr/bin/env bash
# The key-value config providers against loopback stores holding 500
# template folders each: etcd and ZooKeeper started here (own data
# folders), the Consul KV stand-in. BM_KV_UpToDate and BM_KV_Collect time
# the providers' calls; then `agent run` polls the three every second
# without a change, against the same agent without providers.
#   IsUpToDate, unchanged store: etcd and Consul <= 30 ms, ZooKeeper <= 400 ms
#     (ZooKeeper answers from its watches while nothing changes;
#     BM_KV_UpToDate/zookeeper_look is the look over the store after a change)
#   Collect: <= 1.5 s per store
#   agent CPU per unchanged poll: <= 5 ms
#
#   bench/kv_providers.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
exec /usr/bin/python3 - "$root" "$build" <<'PY'
import json, os, subprocess, sys, tempfile, time
from pathlib import Path
root, build = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(root, "test"))
sys.path.insert(0, os.path.join(root, "tools"))
from consul_kv_standin import ConsulKV
from test_kv_providers import Etcd, ZooKeeper
from test_agent import write_config, env_for, AGENT

FOLDERS = 500
tmp = Path(tempfile.mkdtemp(prefix="kv-bench-"))
etcd = Etcd(tmp)
etcd.start()
zk = ZooKeeper(tmp)
try:
    with ConsulKV() as consul:
        for i in range(FOLDERS):
            t = {"check_names": '["kvredis"]', "init_configs": "[{}]",
                 "instances": f'[{{"host": "%%host%%", "port": {6000 + i}}}]'}
            for field, value in t.items():
                etcd.put(f"/zephrel/check_configs/id{i}/{field}", value)
                zk.put(f"/zephrel/check_configs/id{i}/{field}", value)
                consul.put(f"zephrel/check_configs/id{i}/{field}", value)
        env = dict(os.environ, KELVANE_KV_ETCD=etcd.url, KELVANE_KV_CONSUL=consul.url,
                   KELVANE_KV_ZOOKEEPER=f"127.0.0.1:{zk.port}")
        subprocess.run([os.path.join(build, "bin", "kelvane-bench"), "--benchmark_filter=BM_KV_(UpToDate|Collect)",
                        "--benchmark_min_time=2"], env=env, check=True)

        def agent_cpu(providers, seconds=30):
            work = Path(tempfile.mkdtemp(dir=tmp))
            conf, _ = write_config(work, config_providers=providers)
            proc = subprocess.Popen([str(AGENT), "-c", str(conf), "run"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=env_for(work))
            time.sleep(15)  # start-up and the first collections
            def ticks():
                f = open(f"/proc/{proc.pid}/stat").read().rsplit(")", 1)[1].split()
                return int(f[11]) + int(f[12])
            t0 = ticks()
            time.sleep(seconds)
            t1 = ticks()
            proc.terminate()
            proc.wait(timeout=60)
            return (t1 - t0) / os.sysconf("SC_CLK_TCK")
        polled = [{"name": n, "template_url": u, "template_dir": "/zephrel/check_configs", "polling": True,
                   "poll_interval": "1s"}
                  for n, u in (("etcd", etcd.url), ("consul", consul.url), ("zookeeper", f"127.0.0.1:{zk.port}"))]
        window = 30
        idle = agent_cpu([], window)
        busy = agent_cpu(polled, window)
        per_poll = (busy - idle) / (3 * window) * 1000
        print(f"agent CPU over {window} s: idle {idle:.2f} s, three providers polled every second {busy:.2f} s: "
              f"{per_poll:.2f} ms per unchanged poll (goal <= 5 ms)")
finally:
    etcd.stop()
    zk.stop()
PY
