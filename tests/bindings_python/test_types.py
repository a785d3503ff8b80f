"""PyBinaryInputFormat and PyChannelStatus seen from Python.

Formats come from `_python_ffi` itself; channel statuses are made from a core
record by the probe module (`_python_ffi_probe`), which holds the same class.

    PYTHONPATH=<module dirs> python3 test_types.py
"""

import sys
import unittest

import _python_ffi
import _python_ffi_probe as probe

Format = _python_ffi.PyBinaryInputFormat
Status = probe.PyChannelStatus

MEMBERS = (("BASE64", 0), ("HEX", 1), ("UTF8", 2))


class BinaryInputFormat(unittest.TestCase):
    def test_members(self):
        for name, value in MEMBERS:
            with self.subTest(name):
                member = getattr(Format, name)
                self.assertIs(type(member), Format)
                self.assertEqual(int(member), value)
                self.assertEqual(repr(member), "PyBinaryInputFormat." + name)
                self.assertEqual(str(member), "PyBinaryInputFormat." + name)
                self.assertIs(getattr(Format, name), member)  # made once

    def test_equality(self):
        class Index:  # any object with an integer value
            def __index__(self):
                return 1

        cases = [
            (Format.HEX, Format.HEX, True),
            (Format.HEX, Format.UTF8, False),
            (Format.HEX, 1, True),
            (1, Format.HEX, True),
            (Format.HEX, 2, False),
            (Format.HEX, Index(), True),
            (Format.BASE64, False, True),
            (Format.HEX, True, True),
            (Format.UTF8, "UTF8", False),
            (Format.UTF8, "UTF-8", False),
            (Format.HEX, 1.0, False),
            (Format.HEX, 2 ** 70, False),
            (Format.HEX, None, False),
        ]
        for left, right, equal in cases:
            with self.subTest(left=left, right=right):
                self.assertIs(left == right, equal)
                self.assertIs(left != right, not equal)

    def test_ordering_raises_type_error(self):
        for other in (Format.HEX, 1, "HEX", None):
            for compare in (lambda a, b: a < b, lambda a, b: a <= b,
                            lambda a, b: a > b, lambda a, b: a >= b):
                with self.subTest(other=other):
                    with self.assertRaises(TypeError):
                        compare(Format.BASE64, other)

    def test_unhashable(self):
        with self.assertRaises(TypeError):
            {Format.HEX}
        with self.assertRaises(TypeError):
            hash(Format.BASE64)
        with self.assertRaises(TypeError):
            {Format.UTF8: 1}

    def test_no_constructor_and_immutable_class(self):
        with self.assertRaises(TypeError):
            Format()
        with self.assertRaises(TypeError):
            Format(1)
        with self.assertRaises(TypeError):
            Format.HEX = 5
        self.assertEqual(int(Format.HEX), 1)


ATTRIBUTES = [
    "database_name", "schema_name", "pipe_name", "channel_name", "status_code",
    "latest_committed_offset_token", "created_on_ms", "rows_inserted",
    "rows_parsed", "rows_error_count", "last_error_offset_upper_bound",
    "last_error_message", "last_error_timestamp_ms",
    "corvane_avg_processing_latency_ms", "last_refreshed_on_ms",
]

FULL = {
    "database_name": "DB", "schema_name": "SCHEMA", "pipe_name": "PIPE",
    "channel_name": "channel-\u00e9", "status_code": "SUCCESS",
    "latest_committed_offset_token": "offset-9", "created_on_ms": 1700000000000,
    "rows_inserted": 42, "rows_parsed": 43, "rows_error_count": 1,
    "last_error_offset_upper_bound": "offset-7",
    "last_error_message": "row 7 is not JSON", "last_error_timestamp_ms": -5,
    "corvane_avg_processing_latency_ms": 2 ** 63 - 1,
    "last_refreshed_on_ms": 2 ** 64 - 1,
}
OPTIONAL = {"latest_committed_offset_token", "last_error_offset_upper_bound",
            "last_error_message", "last_error_timestamp_ms",
            "corvane_avg_processing_latency_ms"}


class ChannelStatus(unittest.TestCase):
    def test_attributes_in_declaration_order(self):
        declared = [name for name, value in vars(Status).items()
                    if type(value).__name__ == "getset_descriptor"]
        self.assertEqual(declared, ATTRIBUTES)

    def test_values_copied_from_the_core_record(self):
        full = probe.make_channel_status(True)
        self.assertIs(type(full), Status)
        for name in ATTRIBUTES:
            with self.subTest(name):
                self.assertEqual(getattr(full, name), FULL[name])
                self.assertIs(type(getattr(full, name)), type(FULL[name]))
        bare = probe.make_channel_status(False)
        for name in ATTRIBUTES:
            with self.subTest(name):
                expected = None if name in OPTIONAL else FULL[name]
                self.assertEqual(getattr(bare, name), expected)

    def test_setters_accept_their_types(self):
        status = probe.make_channel_status(False)
        accepted = [
            ("channel_name", "other"),
            ("latest_committed_offset_token", "offset-10"),
            ("latest_committed_offset_token", None),
            ("rows_inserted", -(2 ** 63)),
            ("rows_inserted", True),           # a bool is an int
            ("last_error_timestamp_ms", 7),
            ("last_error_timestamp_ms", None),
            ("last_refreshed_on_ms", 0),
            ("last_refreshed_on_ms", 2 ** 64 - 1),
        ]
        for name, value in accepted:
            with self.subTest(name=name, value=value):
                setattr(status, name, value)
                self.assertEqual(getattr(status, name), value)

    def test_setters_refuse_other_types_and_keep_the_value(self):
        refused = [
            ("channel_name", None, TypeError),
            ("channel_name", b"bytes", TypeError),
            ("channel_name", "\ud800", UnicodeEncodeError),
            ("latest_committed_offset_token", 5, TypeError),
            ("rows_inserted", None, TypeError),
            ("rows_inserted", 1.0, TypeError),
            ("rows_inserted", "1", TypeError),
            ("rows_inserted", 2 ** 63, OverflowError),
            ("last_error_timestamp_ms", "7", TypeError),
            ("last_refreshed_on_ms", -1, OverflowError),
            ("last_refreshed_on_ms", 2 ** 64, OverflowError),
            ("last_refreshed_on_ms", None, TypeError),
        ]
        for name, value, error in refused:
            with self.subTest(name=name, value=value):
                status = probe.make_channel_status(True)
                with self.assertRaises(error) as raised:
                    setattr(status, name, value)
                if error is TypeError:
                    self.assertIn(name, str(raised.exception))
                self.assertEqual(getattr(status, name), FULL[name])

    def test_delete_raises(self):
        status = probe.make_channel_status(True)
        for name in ATTRIBUTES:
            with self.subTest(name):
                with self.assertRaises(AttributeError) as raised:
                    delattr(status, name)
                self.assertEqual(str(raised.exception), "can't delete attribute")
                self.assertEqual(getattr(status, name), FULL[name])
        with self.assertRaises(AttributeError):
            status.unknown = 1

    def test_identity_equality_hash_and_snapshot(self):
        a = probe.make_channel_status(True)
        b = probe.make_channel_status(True)
        self.assertNotEqual(a, b)
        self.assertEqual(a, a)
        self.assertEqual(hash(a), hash(a))
        self.assertEqual(len({a, b}), 2)
        self.assertTrue(repr(a).startswith("<_python_ffi.PyChannelStatus object at "))
        a.rows_inserted = 1
        self.assertEqual(b.rows_inserted, 42)

    def test_no_constructor(self):
        with self.assertRaises(TypeError):
            Status()
        with self.assertRaises(TypeError):
            _python_ffi.PyChannelStatus()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
