import os
import sys

# The images and settings shared with the benchmarks and the example.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from samples import default_settings, medial_stand_in, sphere_pack  # noqa: E402,F401
