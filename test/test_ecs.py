"""End-to-end tests of Amazon ECS support against the loopback stand-ins of
test/cloud_standin.py: on Fargate the workload store holds the agent's task
and its containers, and a conf.d template for their image resolves once per
running container with its awsvpc address. Nothing is sent to a link-local
address: the task metadata endpoint is reached through
`test_endpoints.ecs_task_v2`."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from cloud_standin import CloudStandin  # noqa: E402
from docker_engine import docker_engine  # noqa: E402,F401
from test_agent import AGENT, Running, agent, env_for, write_config  # noqa: E402
from test_metadata import poll  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")


def fargate_env(tmp_path):
    env = env_for(tmp_path)
    for k in list(env):
        if k.startswith("AWS_") or k.startswith("ECS_") or k.startswith("DOCKER_"):
            del env[k]
    env["AWS_EXECUTION_ENV"] = "AWS_ECS_FARGATE"
    env["ECS_FARGATE"] = "true"
    return env


def test_fargate_task_in_the_store_and_templates_on_awsvpc_addresses(tmp_path):
    confd = tmp_path / "conf.d"
    (confd / "kelweb.d").mkdir(parents=True)
    (confd / "kelweb.d" / "conf.yaml").write_text(
        "ad_identifiers:\n  - kelweb\ninit_config:\ninstances:\n  - url: http://%%host%%:8080/status\n")
    with CloudStandin() as cloud:
        conf, _ = write_config(tmp_path, cloud_provider_metadata=["aws"], confd_path=str(confd),
                               **cloud.endpoints("ecs_task"))
        env = fargate_env(tmp_path)
        run = Running(tmp_path, conf, env=env)
        try:
            def workloads():
                r = agent(tmp_path, "-c", str(conf), "workload-list", "-v", env=env)
                return r.stdout if r.returncode == 0 else ""

            poll(lambda: "f00d" in workloads(), 30, "the Fargate task in the store")
            out = workloads()
            assert "Cluster Name: default" in out, out
            assert "Region: us-east-1" in out, out
            assert "Launch Type: fargate" in out, out
            for cid in ("c0ffee01", "c0ffee02", "c0ffee03"):
                assert cid in out, out

            def configcheck():
                r = agent(tmp_path, "-c", str(conf), "configcheck", env=env)
                return r.stdout if r.returncode == 0 else ""

            # The services of the first pull are replaced once, at the task's next
            # pull (created before the listener started, then after): wait for
            # the two checks to stand rather than catching the swap.
            def both_resolved():
                out = configcheck()
                return out if all(out.count(f"url: http://10.20.0.{n}:8080/status") == 1 for n in (5, 6)) else ""

            out = poll(both_resolved, 30, "the template resolved on the containers")
            assert out.count("url: http://10.20.0.5:8080/status") == 1, out
            assert out.count("url: http://10.20.0.6:8080/status") == 1, out
            assert "10.20.0.7" not in out, out  # the stopped container takes no check
            assert "Listener ecs was not registered" not in run.output()
            # The task is asked again at every pull; no statistics call per container.
            assert cloud.count("ecs_task", "/v2/metadata") >= 2
        finally:
            run.kill()


def test_ec2_launched_task_keeps_its_containers_and_tags(tmp_path, docker_engine):  # noqa: F811
    """An EC2 container instance: the ECS agent lists a task whose container
    runs in the private engine. The task gets its resource tags through the
    container's metadata URI, and its container stays in the store while
    the task is listed (it used to be unset 15 to 35 s after the first pull)."""
    import time
    with CloudStandin() as cloud:
        cid = docker_engine.run("kel-ecs-task", env={"ECS_CONTAINER_METADATA_URI": cloud.ecs_metadata_uri("c0ffee01")})
        try:
            with cloud.lock:
                cloud.ecs_v1_tasks[0]["containers"][0]["DockerId"] = cid
            conf, _ = write_config(tmp_path, cloud_provider_metadata=["aws"], **cloud.endpoints("ecs_agent", "ecs_task"))
            env = env_for(tmp_path, DOCKER_HOST=docker_engine.host,
                          ECS_CONTAINER_METADATA_URI=cloud.ecs_metadata_uri("c0ffee01"))
            for k in ("AWS_EXECUTION_ENV", "ECS_FARGATE"):
                env.pop(k, None)
            run = Running(tmp_path, conf, env=env)
            try:
                def workloads():
                    r = agent(tmp_path, "-c", str(conf), "workload-list", "-v", env=env)
                    return r.stdout if r.returncode == 0 else ""

                def ecs_container_listed():
                    return any("ecs" in head and cid in head for head in workloads().split("\n")
                               if head.startswith("=== Entity container"))

                poll(lambda: "ec2task" in workloads() and ecs_container_listed(), 30, "the task and its container")
                # The resource tags come with a later pull of the task's metadata.
                poll(lambda: "team:shop" in workloads(), 30, "the task's resource tags")
                out = workloads()
                assert "Cluster Name: prod" in out, out
                assert "Launch Type: ec2" in out, out
                # Past the 15-to-35-second window in which the container used to be unset.
                deadline = time.monotonic() + 40
                while time.monotonic() < deadline:
                    assert ecs_container_listed(), workloads()
                    time.sleep(5)
            finally:
                run.kill()
        finally:
            docker_engine.remove(cid)
