#!/usr/bin/env python3
"""Computes the frame and digest vectors kept in frame_io_test.cpp and
contract_validation_test.cpp, with nothing but the standard library, so the
C++ code is checked against a second implementation of the same bytes."""
import hashlib
import hmac
import struct

KEY = bytes(range(32))
RUN_NONCE = bytes(range(0x40, 0x50))
WORKSPACE_DIGEST = hashlib.sha256(b"workspace").digest()
BINDING_DIGEST = hashlib.sha256(b"binding").digest()
GENERATION = 7
MAC_LABEL = b"zarim-code/browser-runner/ipc/v1"
RESULT_LABEL = b"zarim-code/browser-safe-result/v1"

# The writer's exact bytes for the fixture command and result.
COMMAND_JSON = (
    b'{"type":"command","payload":{"protocol_version":2,'
    b'"operation_id":"operation-0000000001","session_id":"session-0123456789abcdef",'
    b'"workspace_generation":7,"sequence":1,"command":{"kind":"status"}}}'
)
STATUS_RESULT_JSON = (
    b'{"kind":"status","status":{"sessionId":"session-0123456789abcdef",'
    b'"workspaceGeneration":7,"managedRunId":"run-0001","origin":"http://127.0.0.1:5173",'
    b'"phase":"ready","navigationGeneration":1,"actionSequence":0,"snapshotActive":false}}'
)


def header(kind, direction, sequence, length, deadline):
    h = b"ZARIMBR1" + struct.pack("<HBBQIQQ", 2, kind, direction, sequence, length, deadline, GENERATION)
    h += RUN_NONCE + WORKSPACE_DIGEST + BINDING_DIGEST
    assert len(h) == 120
    return h


def tag(h, payload):
    return hmac.new(KEY, MAC_LABEL + b"\0" + h + payload, hashlib.sha256).hexdigest()


def result_digest(json_bytes):
    return hashlib.sha256(RESULT_LABEL + b"\0" + struct.pack("<Q", len(json_bytes)) + json_bytes).hexdigest()


h = header(2, 1, 1, len(COMMAND_JSON), 1_700_000_055_000)
print("command header", h.hex())
print("command tag   ", tag(h, COMMAND_JSON))
print("status result digest", result_digest(STATUS_RESULT_JSON))

# The session binding digest both ends derive from the session id.
SESSION_ID = b"session-0123456789abcdef"
BINDING_LABEL = b"zarim-code/browser-runner/binding/v1"
print("binding digest", hashlib.sha256(BINDING_LABEL + b"\0" + struct.pack("<Q", len(SESSION_ID)) + SESSION_ID).hexdigest())
