"""The base of Python checks run by the agent.

    from kelvane_checks.base import AgentCheck

    class MyCheck(AgentCheck):
        def check(self, instance):
            if instance.get("fail"):
                raise ValueError("it failed")
            self.warning("something to look at: %s", instance.get("url"))
"""
import copy
import threading
import traceback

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

    def cancel(self):
        """Called once the check is unscheduled; is_cancelled() then holds."""
        self._cancelled.set()

    def is_cancelled(self):
        return self._cancelled.is_set()
