# The runtime's private helpers, run once when the interpreter starts as
# module "_kelvane_runtime". Checks do not import it.
import importlib
import importlib.machinery
import importlib.util
import keyword
import sys
import traceback

import yaml

try:
    _Loader = yaml.CSafeLoader
    _Dumper = yaml.CSafeDumper
except AttributeError:
    _Loader = yaml.SafeLoader
    _Dumper = yaml.SafeDumper

PACKAGE = "kelvane_checks"
check_paths = []


def add_check_path(path):
    if path not in check_paths:
        check_paths.append(path)
    if path not in sys.path:
        sys.path.append(path)


def _plain_name(name):
    return name.isidentifier() and not keyword.iskeyword(name) and name.isascii()


def _import_packaged(name):
    return importlib.import_module(PACKAGE + "." + name)


def _import_from_check_paths(name):
    spec = importlib.machinery.PathFinder.find_spec(name, list(check_paths))
    if spec is None or spec.loader is None:
        raise ImportError("no check module '%s' in the check folders %s" % (name, check_paths))
    existing = sys.modules.get(name)
    if existing is not None and getattr(getattr(existing, "__spec__", None), "origin", None) == spec.origin:
        return existing
    module = importlib.util.module_from_spec(spec)
    # A check never replaces a module already imported under its name.
    registered = name not in sys.modules
    if registered:
        sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        if registered:
            sys.modules.pop(name, None)
        raise
    return module


def _check_class(module):
    from kelvane_checks.base import AgentCheck
    found = [v for v in vars(module).values()
             if isinstance(v, type) and issubclass(v, AgentCheck) and v is not AgentCheck]
    # The most derived classes: a base the module imports is not the check.
    leaves = [c for c in found if not any(o is not c and issubclass(o, c) for o in found)]
    if not leaves:
        raise ImportError("module '%s' has no subclass of AgentCheck" % module.__name__)
    own = [c for c in leaves if c.__module__ == module.__name__]
    return (own or leaves)[0]


def load_check_class(name):
    """The module and check class of `name`: "kelvane_checks.<check>" from the
    kelvane_checks package only, a bare "<check>" from the check folders only."""
    prefix = PACKAGE + "."
    if name.startswith(prefix) and _plain_name(name[len(prefix):]):
        module = _import_packaged(name[len(prefix):])
    elif _plain_name(name):
        module = _import_from_check_paths(name)
    else:
        raise ImportError("invalid check module name '%s': a check name is a plain identifier" % name)
    return module, _check_class(module)


def _load_yaml(text):
    value = yaml.load(text, Loader=_Loader) if text else None
    return value


def make_check(cls, init_config, instance, check_id, check_name, agent_config):
    init = _load_yaml(init_config) or {}
    inst = _load_yaml(instance) or {}
    if agent_config is None:
        check = cls(check_name, init, [inst])
    else:
        check = cls(check_name, init, _load_yaml(agent_config) or {}, [inst])
    check.check_id = check_id
    return check


def integration_list():
    import importlib.metadata as metadata
    names = set()
    for dist in metadata.distributions():
        name = dist.metadata["Name"] or ""
        if name.lower().startswith("kelvane-"):
            names.add(name[len("kelvane-"):].replace("-", "_").lower())
    return yaml.dump(sorted(names), Dumper=_Dumper)


def memory_usage():
    return yaml.dump({"allocated_blocks": sys.getallocatedblocks()}, Dumper=_Dumper)


def format_exception(exc_type, exc, tb):
    return "".join(traceback.format_exception(exc_type, exc, tb))
