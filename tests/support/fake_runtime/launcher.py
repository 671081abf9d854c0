# Stand-in runtime script: its behaviour is chosen by the test (see fake_script.py).
import os
import sys

_d = os.path.dirname(os.path.abspath(__file__))
while not os.path.isdir(os.path.join(_d, ".fake")) and os.path.dirname(_d) != _d:
    _d = os.path.dirname(_d)
sys.path.insert(0, os.path.join(_d, ".fake"))
import fake_script  # noqa: E402

fake_script.run(__file__)
