"""python3 -m pulsepair: as the installed command, without its version."""

import sys

from .cli import entry

sys.exit(entry(sys.argv[1:]))
