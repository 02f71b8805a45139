"""A field of a file's layout: its unit, its meaning and its check, declared
once with it, for every file the harness reads and writes (model.files)."""

from dataclasses import MISSING, field, fields


# checks on a field's value: None when it is sound, else why not

def positive(x):
    return None if x > 0 else f"{x!r} is not above 0"


def not_negative(x):
    return None if x >= 0 else f"{x!r} is below 0"


def interval(x):
    lo, hi = x
    if not 0 < lo <= hi:
        return f"[{lo!r}, {hi!r}] is not an interval of positive numbers, low to high"
    return None


def ordered(x):
    lo, hi = x
    return None if lo <= hi else f"[{lo!r}, {hi!r}] is not an interval, low to high"


def one_of(*allowed):
    def check(x):
        return None if x in allowed else f"{x!r} is not one of {', '.join(allowed)}"
    return check


def f(unit="", doc="", check=None, default=MISSING, factory=MISSING, key=None,
      required=False, flat=False):
    """A field: its unit, its meaning, a check, a default if it may be missing
    (required: it may not, though code may leave it out), its key in the file
    where that is not its name; flat: a record whose fields stand among its
    holder's in the file, as if they were the holder's own."""
    meta = {"unit": unit, "doc": doc, "check": check, "key": key, "required": required,
            "flat": flat}
    if factory is not MISSING:
        return field(default_factory=factory, metadata=meta)
    return field(default=default, metadata=meta)


def unfiled(doc=""):
    """A field a record holds for the run that made it alone: never in a
    file, nor any part of what tells two records apart."""
    return field(default=None, compare=False, repr=False,
                 metadata={"filed": False, "doc": doc})


def filed(cls):
    """A record's fields that a file holds."""
    return [fl for fl in fields(cls) if fl.metadata.get("filed", True)]
