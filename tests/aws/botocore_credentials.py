#!/usr/bin/env python3
"""Prints, as one JSON object, the credentials botocore's default chain
resolves in the environment it is started with (which the caller states in
full, HOME included): "access_key", "secret_key", "token" (null when
none), "method" (botocore's name of the provider), or "error" with the name
of the exception botocore raised. Never run with real settings: it makes
the requests the files ask for (STS, a credential_process).

Exits 3 when botocore cannot be imported.
"""
import json
import sys

try:
    import botocore.session
except ImportError:
    sys.exit(3)


def main():
    session = botocore.session.get_session()
    try:
        creds = session.get_credentials()
        if creds is None:
            out = {"error": "NoCredentials"}
        else:
            frozen = creds.get_frozen_credentials()
            out = {"access_key": frozen.access_key, "secret_key": frozen.secret_key,
                   "token": frozen.token, "method": creds.method}
    except Exception as e:  # what botocore refuses
        out = {"error": type(e).__name__}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
