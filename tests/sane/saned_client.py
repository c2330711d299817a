"""A SANE front end in a few lines: libsane (libsane.so.1, through ctypes)
driven as a GUI front end drives it, one call at a time, so that a test
decides exactly when it reads, cancels and starts again. libsane reads
SANE_CONFIG_DIR at sane_init: set it before.
"""

import ctypes
import os
import select

GOOD, UNSUPPORTED, CANCELLED, DEVICE_BUSY, INVAL, EOF = 0, 1, 2, 3, 4, 5
TYPE_BOOL, TYPE_INT, TYPE_FIXED, TYPE_STRING = 0, 1, 2, 3
ACTION_GET_VALUE, ACTION_SET_VALUE = 0, 1


class Parameters(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("last_frame", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("pixels_per_line", ctypes.c_int),
                ("lines", ctypes.c_int), ("depth", ctypes.c_int)]


class OptionDescriptor(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("title", ctypes.c_char_p),
                ("desc", ctypes.c_char_p), ("type", ctypes.c_int), ("unit", ctypes.c_int),
                ("size", ctypes.c_int), ("cap", ctypes.c_int),
                ("constraint_type", ctypes.c_int), ("constraint", ctypes.c_void_p)]


class SaneError(Exception):
    def __init__(self, call, status):
        super().__init__("%s: status %d" % (call, status))
        self.status = status


class Sane:
    def __init__(self):
        self.lib = ctypes.CDLL("libsane.so.1")
        self.lib.sane_get_option_descriptor.restype = ctypes.POINTER(OptionDescriptor)
        self.lib.sane_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        for f in ("sane_close", "sane_cancel", "sane_start", "sane_get_parameters",
                  "sane_read", "sane_set_io_mode", "sane_get_select_fd",
                  "sane_control_option", "sane_get_option_descriptor"):
            getattr(self.lib, f).argtypes = None
        version = ctypes.c_int()
        self.check("sane_init", self.lib.sane_init(ctypes.byref(version), None))
        self.handle = None

    @staticmethod
    def check(call, status):
        if status != GOOD:
            raise SaneError(call, status)

    def open(self, name):
        h = ctypes.c_void_p()
        self.check("sane_open", self.lib.sane_open(name.encode(), ctypes.byref(h)))
        self.handle = h

    def set(self, name, value):
        """Sets the option `name` to `value` (a str, an int or a bool)."""
        # The descriptors first: after a set that asks for their reload,
        # SANE's net client takes no option call before them.
        self.lib.sane_get_option_descriptor(self.handle, 0)
        count = ctypes.c_int()
        self.check("option count", self.lib.sane_control_option(
            self.handle, 0, ACTION_GET_VALUE, ctypes.byref(count), None))
        for i in range(1, count.value):
            d = self.lib.sane_get_option_descriptor(self.handle, i).contents
            if d.name != name.encode():
                continue
            if d.type == TYPE_STRING:
                buf = ctypes.create_string_buffer(value.encode(), max(d.size, len(value) + 1))
            else:
                buf = ctypes.c_int(int(value))
            info = ctypes.c_int()
            self.check("set " + name, self.lib.sane_control_option(
                self.handle, i, ACTION_SET_VALUE, ctypes.byref(buf), ctypes.byref(info)))
            return
        raise KeyError(name)

    def start(self):
        return self.lib.sane_start(self.handle)

    def parameters(self):
        p = Parameters()
        self.check("sane_get_parameters",
                   self.lib.sane_get_parameters(self.handle, ctypes.byref(p)))
        return p

    def read(self, size):
        """One sane_read of at most `size` bytes: (status, bytes)."""
        buf = ctypes.create_string_buffer(size)
        n = ctypes.c_int()
        status = self.lib.sane_read(self.handle, buf, size, ctypes.byref(n))
        return status, buf.raw[:n.value]

    def read_page_nonblocking(self, timeout):
        """The rest of the page, read in non-blocking mode, waiting on the
        select fd whenever a read brings nothing: (status at the end, bytes)."""
        self.check("sane_set_io_mode", self.lib.sane_set_io_mode(self.handle, 1))
        fd = self.select_fd()
        page = b""
        while True:
            status, got = self.read(65536)
            page += got
            if status != GOOD:
                return status, page
            if not got:
                ready, _, _ = select.select([fd], [], [], timeout)
                if not ready:
                    return None, page

    def select_fd(self):
        fd = ctypes.c_int()
        self.check("sane_get_select_fd",
                   self.lib.sane_get_select_fd(self.handle, ctypes.byref(fd)))
        return fd.value

    def cancel(self):
        self.lib.sane_cancel(self.handle)

    def close(self):
        if self.handle is not None:
            self.lib.sane_close(self.handle)
            self.handle = None

    def exit(self):
        self.close()
        self.lib.sane_exit()


def client(config_dir):
    os.environ["SANE_CONFIG_DIR"] = config_dir
    return Sane()
