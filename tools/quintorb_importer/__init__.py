"""quintorb_import's modules: readers (simulation output to steps), geometry
(boundaries, boxes, cell values on vertices), store (the model file) and cli
(the command line). Layout of what they write: docs/store.md."""

from __future__ import annotations

import sys


class Refused(Exception):
    """Input the importer will not store: the message names the file and the
    line or array."""


def refuse(path: str, where: str, why: str) -> None:
    raise Refused(f"{path}: {where}: {why}" if where else f"{path}: {why}")


def note(text: str) -> None:
    """A remark on standard error that does not stop the import."""
    print(f"quintorb_import: note: {text}", file=sys.stderr, flush=True)
