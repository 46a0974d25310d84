"""Programs from outside the project, started by the tests without the sanitizer runtime.

The sanitizer build preloads its runtime into the interpreter for the module's sake (LD_PRELOAD);
an uninstrumented program that inherited it would run under a runtime it was never built for, and
aria2c and transmission-show hang there.
Interpreters that load the module are started with sys.executable as usual and keep it."""
import os
import subprocess


def environment():
    """This process's environment without the preload."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def run(args, **options):
    return subprocess.run(args, env=environment(), **options)


def start(args, **options):
    return subprocess.Popen(args, env=environment(), **options)
