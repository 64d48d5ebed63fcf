"""Arrow C data records for tests: exported from pyarrow, or built by hand with ctypes."""

import ctypes

import pyarrow as pa


class ArrowSchema(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))),
    ("private_data", ctypes.c_void_p),
]


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))),
    ("private_data", ctypes.c_void_p),
]


class Exported:
    """A pyarrow array exported through the C data interface; released when collected."""

    def __init__(self, array):
        self._schema = ArrowSchema()
        self._array = ArrowArray()
        array._export_to_c(ctypes.addressof(self._array), ctypes.addressof(self._schema))
        self.array = ctypes.addressof(self._array)
        self.schema = ctypes.addressof(self._schema)

    def __del__(self):
        for record in (self._array, self._schema):
            if record.release:
                record.release(ctypes.pointer(record))


def export(values, type=None):
    """Exports a pyarrow array, or a list of values converted with `type`."""
    if not isinstance(values, pa.Array):
        values = pa.array(values, type=type)
    return Exported(values)


@ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
def _noop_schema_release(_):
    pass


@ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
def _noop_array_release(_):
    pass


class HandBuilt:
    """Records built field by field, for what no Arrow producer will export.

    `data` is the value buffer as bytes (None for a null value buffer); every field of both
    records can be overridden. The records and buffers live as long as this object.
    """

    def __init__(self, data=b"", format=b"g", length=None, null_count=0, offset=0, n_buffers=2,
                 buffers="default", schema_released=False, array_released=False,
                 dictionary=False, data_offset=0):
        self._data = ctypes.create_string_buffer(data_offset + len(data or b"") + 8)
        if data:
            ctypes.memmove(ctypes.addressof(self._data) + data_offset, data, len(data))
        if buffers == "default":
            value_address = ctypes.addressof(self._data) + data_offset if data is not None else None
            self._buffers = (ctypes.c_void_p * 2)(None, value_address)
            buffer_pointer = ctypes.cast(self._buffers, ctypes.POINTER(ctypes.c_void_p))
        elif buffers is None:
            buffer_pointer = None
        else:
            self._buffers = (ctypes.c_void_p * len(buffers))(*buffers)
            buffer_pointer = ctypes.cast(self._buffers, ctypes.POINTER(ctypes.c_void_p))
        self._dictionary = ArrowSchema(format=b"g", release=_noop_schema_release)
        self._schema = ArrowSchema(
            format=format,
            dictionary=ctypes.pointer(self._dictionary) if dictionary else None,
        )
        if not schema_released:
            self._schema.release = _noop_schema_release
        self._array = ArrowArray(
            length=len(data or b"") // 8 if length is None else length,
            null_count=null_count,
            offset=offset,
            n_buffers=n_buffers,
            buffers=buffer_pointer,
        )
        if not array_released:
            self._array.release = _noop_array_release
        self.array = ctypes.addressof(self._array)
        self.schema = ctypes.addressof(self._schema)
