"""Release archives of the service for the self-update (see builder.py)."""
from .builder import (Release, build_release, make_archive, release_name, server_file, sha256_hex,  # noqa: F401
                      sign, wrong_signature)
