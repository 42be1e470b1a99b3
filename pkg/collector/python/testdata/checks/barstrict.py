from kelvane_checks.base import AgentCheck

__version__ = "0.9"


class BarStrictCheck(AgentCheck):
    def __init__(self, name, init_config, instances):
        if not instances[0].get("host"):
            raise ValueError("barstrict needs a host")
        super().__init__(name, init_config, instances)

    def check(self, instance):
        pass
