from kelvane_checks.base import AgentCheck

__version__ = "1.2.3"


class BarOkCheck(AgentCheck):
    def check(self, instance):
        if instance.get("warn"):
            self.warning("look at %s", instance["warn"])
