"""What the end-to-end scripts share: failing with a message, and an environment in which the real
program sees only temporary folders of its own."""

import os
import sys

IDENTIFIER = "org.kivo.vuvedud.desktop"


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def isolated_env(root, **extra):
    """The environment of this process with HOME, the XDG folders and the runtime folder made anew
    under root, the program's load and command reports on, and no start-up address. Keyword
    arguments are added last."""
    home = os.path.join(root, "home")
    runtime = os.path.join(root, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_RUNTIME_DIR": runtime,
        "KIVO_TEST_REPORT_LOADS": "1",
    })
    env.pop("KIVO_APP_URL", None)
    env.update(extra)
    return env


def data_dir(env):
    return os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)
