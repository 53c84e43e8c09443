"""The command line of a bench that compares router builds: BINARY,BINARY[,...]
then whole numbers with defaults. Leaves the first binary as routers_bench's
argument (it reads its binary from argv on import) and puts the bench and
end-to-end helpers on the path."""
import os
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse(usage, defaults):
    """The binaries, absolute, and one number per default; exits with usage
    when no binary is given."""
    binaries = [os.path.abspath(b) for b in sys.argv[1].split(",")] if len(sys.argv) > 1 else []
    if not binaries:
        print(f"usage: {usage}")
        sys.exit(2)
    numbers = [int(sys.argv[2 + i]) if len(sys.argv) > 2 + i else d for i, d in enumerate(defaults)]
    sys.argv = sys.argv[:1] + binaries[:1]
    sys.path.insert(0, os.path.join(TOP, "bench"))
    sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
    return binaries, numbers
