#!/usr/bin/python3
"""Writes pods.json: 100 pods in the Kubernetes API's JSON form, built with
python3-kubernetes' models (run once; the output is committed). Each pod
has 8 labels, 4 annotations, one owner, 3 containers with their statuses,
requests and limits; its JSON text is about 4 KB."""
import datetime
import json

from kubernetes import client
from kubernetes.client import models as m


def pod(i):
    t0 = datetime.datetime(2024, 3, 1, 12, 0, 0, tzinfo=datetime.timezone.utc) + datetime.timedelta(minutes=i)
    labels = {"app": "web-%d" % (i % 7), "tier": "frontend", "team": "t%d" % (i % 3), "env": "prod",
              "version": "v1.%d" % (i % 5), "zone": "z%d" % (i % 2), "release": "r%d" % i, "track": "stable"}
    annotations = {"checksum/config": "%064x" % (i * 7919), "prometheus.io/scrape": "true",
                   "prometheus.io/port": "9%03d" % i, "owner": "platform@example.com"}
    containers = []
    statuses = []
    for c in range(3):
        name = "c%d" % c
        containers.append(m.V1Container(
            name=name, image="registry.example.com/team/%s:%d.%d" % (name, i, c),
            args=["--flag-%d=%s" % (k, "x" * 12) for k in range(6)],
            env=[m.V1EnvVar(name="ENV_%d" % k, value="value-%d-%d" % (i, k)) for k in range(8)],
            ports=[m.V1ContainerPort(container_port=8080 + c, protocol="TCP", name="p%d" % c)],
            resources=m.V1ResourceRequirements(
                requests={"cpu": "%dm" % (100 + c * 50), "memory": "%dMi" % (128 * (c + 1))},
                limits={"cpu": "%dm" % (500 + c * 100), "memory": "%dMi" % (256 * (c + 1))})))
        state = m.V1ContainerState(running=m.V1ContainerStateRunning(started_at=t0)) if c != 2 else \
            m.V1ContainerState(waiting=m.V1ContainerStateWaiting(reason="CrashLoopBackOff", message="back-off"))
        statuses.append(m.V1ContainerStatus(
            name=name, ready=c != 2, restart_count=(i + c) % 4, image=containers[-1].image,
            image_id="docker-pullable://registry.example.com/team/%s@sha256:%064x" % (name, i * 31 + c),
            container_id="containerd://%064x" % (i * 1000 + c), started=c != 2, state=state))
    p = m.V1Pod(
        api_version="v1", kind="Pod",
        metadata=m.V1ObjectMeta(
            name="web-%d-5d8f7b9c4-%05d" % (i % 7, i), namespace="ns-%d" % (i % 4),
            uid="9b8e4c1a-0000-4000-8000-%012d" % i, resource_version=str(100000 + i),
            creation_timestamp=t0, labels=labels, annotations=annotations,
            owner_references=[m.V1OwnerReference(
                api_version="apps/v1", kind="ReplicaSet", name="web-%d-5d8f7b9c4" % (i % 7),
                uid="1f2e3d4c-0000-4000-8000-%012d" % (i % 7), controller=True, block_owner_deletion=True)]),
        spec=m.V1PodSpec(containers=containers, node_name="node-%d" % (i % 10), priority_class_name="high",
                         service_account_name="default"),
        status=m.V1PodStatus(
            phase="Running", pod_ip="10.1.%d.%d" % (i // 250, i % 250), host_ip="192.168.0.%d" % (i % 10),
            qos_class="Burstable", start_time=t0, container_statuses=statuses,
            conditions=[m.V1PodCondition(type="Ready", status="False", reason="ContainersNotReady",
                                         message="containers with unready status: [c2]",
                                         last_transition_time=t0)]))
    return client.ApiClient().sanitize_for_serialization(p)


if __name__ == "__main__":
    pods = [pod(i) for i in range(100)]
    with open("pods.json", "w") as f:
        json.dump({"apiVersion": "v1", "kind": "PodList", "items": pods}, f, separators=(",", ":"), sort_keys=True)
