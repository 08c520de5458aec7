"""python3 -m hox_quintorb ADDRESS: the status and the models of a Query Manager.

The password comes from the environment variable HOX_QUINTORB_PASSWORD, or is
asked for on the terminal. Exits with 0, or 1 (and the error on standard error)
when a call fails.
"""

from __future__ import annotations

import argparse
import getpass
import os
import sys
from typing import Optional, Sequence

from . import Error, __version__, connect


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m hox_quintorb",
        description="Prints the status and the models of a Query Manager.",
    )
    parser.add_argument("address", help='the Query Manager, "host:port"')
    parser.add_argument("--user", default=os.environ.get("USER", ""), help="login name")
    parser.add_argument("--pattern", default="", help="list only the models matching it")
    parser.add_argument("--version", action="version", version=f"hox_quintorb {__version__}")
    options = parser.parse_args(argv)
    password = os.environ.get("HOX_QUINTORB_PASSWORD")
    if password is None:
        password = getpass.getpass(f"Password of {options.user} at {options.address}: ")
    try:
        with connect(options.address, options.user, password) as session:
            print(f"status: {session.status()}")
            models = session.models(pattern=options.pattern)
            print(f"models: {len(models)}")
            for model in models:
                print(f"  {model.name}" + (f"  ({model.full_path})" if model.full_path else ""))
    except Error as e:
        print(f"hox_quintorb: {options.address}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
