"""The results folder: checked before anything runs, written whole or not at all.

Results are written into a fresh folder beside --out and moved into place
at the end, so that --out never mixes two runs' files and a run that is
stopped or fails leaves nothing half-written.
"""

import os
import shutil
import tempfile
from pathlib import Path

from .tools import Refusal

# What a folder of an earlier comparison holds; one with anything else in
# it is someone's own folder, and is not replaced.
OURS = "results.json"


class Staging:
    def __init__(self, out, ours=OURS, what="a comparison's results"):
        self.out = Path(os.path.abspath(out))
        if self.out.exists() or self.out.is_symlink():
            if not self.out.is_dir() or self.out.is_symlink():
                raise Refusal(f"--out {out} is not a folder")
            if any(self.out.iterdir()) and not (self.out / ours).is_file():
                raise Refusal(f"--out {out} holds files that are not {what}: "
                              f"give a new or empty folder")
        try:
            self.out.parent.mkdir(parents=True, exist_ok=True)
            self.path = Path(tempfile.mkdtemp(prefix=f".{self.out.name}.", dir=self.out.parent))
        except OSError as e:
            raise Refusal(f"--out {out} cannot be made: {e.strerror}") from None

    def commit(self):
        """Puts the new results in place of the old, at once."""
        os.chmod(self.path, 0o755)
        old = None
        if self.out.exists():
            old = Path(tempfile.mkdtemp(prefix=f".{self.out.name}.old.", dir=self.out.parent))
            os.rename(self.out, old / "results")
        os.rename(self.path, self.out)
        if old:
            shutil.rmtree(old, ignore_errors=True)

    def discard(self):
        shutil.rmtree(self.path, ignore_errors=True)
