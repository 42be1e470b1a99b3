# Checks installed as distributions "kelvane-<name>" add their modules to
# this package (kelvane_checks.<name>) from other folders of the path.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)
