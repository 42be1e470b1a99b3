from kelvane_checks.base import AgentCheck


class BarOldCheck(AgentCheck):
    # The older constructor: the agent configuration comes third.
    def __init__(self, name, init_config, agentConfig, instances):
        super().__init__(name, init_config, agentConfig, instances)

    def check(self, instance):
        if not isinstance(self.agentConfig, dict):
            raise ValueError("no agent configuration")
