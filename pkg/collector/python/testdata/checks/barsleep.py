import time

from kelvane_checks.base import AgentCheck


class BarSleepCheck(AgentCheck):
    def check(self, instance):
        deadline = time.time() + float(instance.get("seconds", 60))
        while time.time() < deadline and not self.is_cancelled():
            time.sleep(0.05)
