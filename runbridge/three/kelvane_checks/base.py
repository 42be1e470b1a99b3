"""The base of Python checks run by the agent.

    from kelvane_checks.base import AgentCheck

    class MyCheck(AgentCheck):
        def check(self, instance):
            if instance.get("fail"):
                raise ValueError("it failed")
            self.warning("something to look at: %s", instance.get("url"))
"""
import copy
import json
import threading
import time
import traceback

import aggregator
import health
import state
import telemetry
import topology
import transaction

__all__ = ["AgentCheck"]


class AgentCheck(object):
    def __init__(self, *args, **kwargs):
        # (name, init_config, instances) or the older
        # (name, init_config, agentConfig, instances).
        self.name = kwargs.get("name", args[0] if len(args) > 0 else "")
        self.init_config = kwargs.get("init_config", args[1] if len(args) > 1 else {}) or {}
        if len(args) > 3:
            self.agentConfig = args[2] or {}
            instances = args[3]
        else:
            self.agentConfig = kwargs.get("agentConfig", {}) or {}
            instances = kwargs.get("instances", args[2] if len(args) > 2 else None)
        self.instances = list(instances or [])
        self.instance = self.instances[0] if self.instances else None
        self.check_id = ""
        self.warnings = []
        self._cancelled = threading.Event()

    def check(self, instance):
        raise NotImplementedError

    def run(self):
        """One run: "" on success, else the error and its traceback."""
        try:
            instance = copy.deepcopy(self.instances[0]) if self.instances else {}
            self.check(instance)
            return ""
        except Exception as e:
            message = str(e) or type(e).__name__
            return "%s\n%s" % (message, traceback.format_exc())

    def warning(self, message, *args):
        text = str(message)
        if args:
            text = text % args
        self.warnings.append(text)

    def get_warnings(self):
        warnings, self.warnings = self.warnings, []
        return warnings

    # ---- Metrics, service checks, events (aggregator) ----

    def submit_metric(self, metric_type, name, value, tags=None, hostname=None, flush_first_value=False):
        """metric_type: aggregator.GAUGE, RATE, COUNT, MONOTONIC_COUNT, COUNTER, HISTOGRAM, HISTORATE."""
        aggregator.submit_metric(self.check_id, metric_type, name, float(value), tags, hostname, flush_first_value)

    def gauge(self, name, value, tags=None, hostname=None):
        self.submit_metric(aggregator.GAUGE, name, value, tags, hostname)

    def count(self, name, value, tags=None, hostname=None):
        self.submit_metric(aggregator.COUNT, name, value, tags, hostname)

    def rate(self, name, value, tags=None, hostname=None):
        self.submit_metric(aggregator.RATE, name, value, tags, hostname)

    def monotonic_count(self, name, value, tags=None, hostname=None, flush_first_value=False):
        self.submit_metric(aggregator.MONOTONIC_COUNT, name, value, tags, hostname, flush_first_value)

    def increment(self, name, value=1, tags=None, hostname=None):
        self.submit_metric(aggregator.COUNTER, name, value, tags, hostname)

    def decrement(self, name, value=-1, tags=None, hostname=None):
        self.submit_metric(aggregator.COUNTER, name, value, tags, hostname)

    def histogram(self, name, value, tags=None, hostname=None):
        self.submit_metric(aggregator.HISTOGRAM, name, value, tags, hostname)

    def historate(self, name, value, tags=None, hostname=None):
        self.submit_metric(aggregator.HISTORATE, name, value, tags, hostname)

    def service_check(self, name, status, tags=None, hostname=None, message=None):
        aggregator.submit_service_check(self.check_id, name, status, tags, hostname, message)

    def event(self, event):
        aggregator.submit_event(self.check_id, event)

    def submit_histogram_bucket(self, name, value, lower_bound, upper_bound, monotonic, hostname, tags,
                                flush_first_value=False):
        aggregator.submit_histogram_bucket(self.check_id, name, value, lower_bound, upper_bound, monotonic, hostname,
                                           tags, flush_first_value)

    def event_platform_event(self, raw_event, event_type):
        aggregator.submit_event_platform_event(self.check_id, raw_event, event_type)

    # ---- Topology (instance: {"type", "url"}) ----

    def component(self, instance, external_id, component_type, data=None):
        body = {"externalId": external_id, "type": {"name": component_type}, "data": data or {}}
        topology.submit_component(self.check_id, instance, external_id, component_type, json.dumps(body))

    def relation(self, instance, source_id, target_id, relation_type, data=None):
        body = {"sourceId": source_id, "targetId": target_id, "type": {"name": relation_type}, "data": data or {}}
        topology.submit_relation(self.check_id, instance, source_id, target_id, relation_type, json.dumps(body))

    def start_snapshot(self, instance):
        topology.submit_start_snapshot(self.check_id, instance)

    def stop_snapshot(self, instance):
        topology.submit_stop_snapshot(self.check_id, instance)

    def delete(self, instance, identifier):
        topology.submit_delete(self.check_id, instance, identifier)

    # ---- Telemetry ----

    def topology_event(self, event):
        telemetry.submit_topology_event(self.check_id, json.dumps(event))

    def raw(self, name, value, tags=None, hostname=None, timestamp=None):
        ts = int(time.time()) if timestamp is None else int(timestamp)
        telemetry.submit_raw_metrics_data(self.check_id, name, float(value), tags, hostname, ts)

    # ---- Health (stream: {"urn", "sub_stream"}) ----

    def health_check_data(self, stream, data):
        body = {"stream": {"urn": stream.get("urn", ""), "sub_stream_id": stream.get("sub_stream", "")}, "data": data}
        health.submit_health_check_data(self.check_id, stream, json.dumps(body))

    def health_start_snapshot(self, stream, expiry_seconds, repeat_interval_seconds):
        health.submit_health_start_snapshot(self.check_id, stream, expiry_seconds, repeat_interval_seconds)

    def health_stop_snapshot(self, stream):
        health.submit_health_stop_snapshot(self.check_id, stream)

    # ---- Transactions and state ----

    def start_transaction(self):
        transaction.start_transaction(self.check_id)

    def stop_transaction(self):
        transaction.stop_transaction(self.check_id)

    def discard_transaction(self, reason):
        transaction.discard_transaction(self.check_id, reason)

    def set_transaction_state(self, key, value):
        transaction.set_transaction_state(self.check_id, key, value)

    def set_state(self, key, value):
        state.set_state(self.check_id, key, value)

    def get_state(self, key):
        return state.get_state(self.check_id, key)

    def cancel(self):
        """Called once the check is unscheduled; is_cancelled() then holds."""
        self._cancelled.set()

    def is_cancelled(self):
        return self._cancelled.is_set()
