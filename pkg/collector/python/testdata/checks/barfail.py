from kelvane_checks.base import AgentCheck


class BarFailCheck(AgentCheck):
    def check(self, instance):
        raise ValueError("bar failure 42")
