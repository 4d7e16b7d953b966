"""Pure-Python reference model of kestrune's LZW code stream.

The stream is TIFF LZW: codes of 9 to 12 bits packed most significant bit
first, Clear code 256, end code 257, strings numbered from 258. The model is
written for reading, not for speed, but it handles inputs of a few hundred
kilobytes in a second or two.

Encoder
    Every non-empty stream starts with a Clear code. The writer extends the
    pending string byte by byte while the extended string is known; at the
    first unknown extension it writes the pending code, gives the extension
    the next code and starts again from the byte. After giving code 511, 1023
    or 2047 the codes get one bit wider. When code 4094 would be given next,
    or when the compression ratio measured every 10000 input bytes has not
    improved since the last measurement, the writer sends a Clear code at the
    width in force and starts an empty table at 9 bits. The stream ends with
    the pending code and the end code, both at the width in force (the end
    code is never widened), and zero bits up to the byte boundary.

    The writer's table is a hash table: 512 slots until the codes first grow
    to 10 bits, when its strings move into 16384 slots that serve from then
    on (an input of 4096 bytes or more uses the 16384 slots from the start);
    a lookup starts at the prefix plus a start slot of the byte and steps
    on by an odd step of the byte. A key always probes the same slot sequence
    in a table and slots are only emptied all at once, so a lookup finds
    either the slot holding its key or an empty slot: the table answers
    exactly like a dict keyed by (byte << 12) + prefix. ``model_encode`` uses
    the dict; ``exact_hash=True`` runs the slot table itself, which the tests
    use to confirm that both give the same stream.

Decoder
    The reader defines each string one code after the writer does and widens
    as soon as its next free entry lies beyond 510, 1022 or 2046. It stops at
    the end code, when fewer bits than its width remain, or when ``size``
    bytes are decoded. Broken streams raise ``ModelFault`` with one of four
    kinds and never yield partial output. A stream ending in an end code one
    bit narrower than the reader's width (the writer's width did not grow for
    its last data code) is recognised: right after the reader's width has
    grown, the code 514 with only zero bits behind it is the end code read
    together with one padding bit.
"""

CLEAR_CODE = 256
END_CODE = 257
FIRST_CODE = 258
FULL_TABLE_CODE = 4094  # the writer resets before giving this code
TABLE_SIZE = 4096  # reader entries 0..4095
FIRST_HASH_SIZE = 512  # the writer's table until its first 10-bit code
HASH_SIZE = 16384  # the writer's table from then on
FULL_TABLE_START = 4096  # inputs this long start on the 16384 slots
RATIO_CHECK_GAP = 10000

FAULT_MESSAGES = {
    "no_clear_code": "invalid LZW stream: a code comes before the first Clear code",
    "bad_code_after_clear": (
        "invalid LZW stream: a Clear code or a string code follows a Clear code"
    ),
    "table_full": "invalid LZW stream: a code comes after the string table is full",
    "undefined_string": "invalid LZW stream: a code names a string not yet defined",
}
BIT_REVERSED_MESSAGE = (
    "bit-reversed LZW streams (least significant bit first) are not supported"
)
# Follows each of the messages above when the stream came in an array of
# items wider than one byte.
WIDE_ITEMS_NOTE = (
    "; the array's items are wider than one byte, and its bytes were read as they lie in"
    " memory (a stream of byte values goes in as numpy.frombuffer(data, numpy.uint8))"
)


class ModelFault(ValueError):
    """The stream is broken; ``kind`` is a key of FAULT_MESSAGES."""

    def __init__(self, kind):
        super().__init__(FAULT_MESSAGES[kind])
        self.kind = kind


class ModelBitReversed(ValueError):
    """The stream is packed least significant bit first."""

    def __init__(self):
        super().__init__(BIT_REVERSED_MESSAGE)


def pack_codes(codes):
    """Pack (code, width) pairs most significant bit first, zero-padded."""
    out = bytearray()
    acc = 0
    nbits = 0
    for code, width in codes:
        acc = (acc << width) | code
        nbits += width
        while nbits >= 8:
            nbits -= 8
            out.append((acc >> nbits) & 0xFF)
        acc &= (1 << nbits) - 1
    if nbits:
        out.append((acc << (8 - nbits)) & 0xFF)
    return bytes(out)


def _spread(byte, multiplier, scale):
    return ((byte * multiplier) & 0xFFFFFFFF) * scale >> 32


def _step(byte):
    # Odd, 4381..12123, and 285..347 modulo 512: longer than any two codes lie
    # apart in either table, so that a string pushed on from its slot does not
    # land where a later string of the same byte starts.
    x = (byte * 0xCC9E2D51) & 0xFFFFFFFF
    return TABLE_SIZE + 285 + 512 * (x >> 28) + 2 * ((x >> 23) & 31)


class _SlotTable:
    """The writer's hash table, probed as the encoder does."""

    START = [_spread(b, 0x9E3779B1, HASH_SIZE - 4096) for b in range(256)]
    STEP = [_step(b) for b in range(256)]

    def __init__(self, length=0):
        self._empty(HASH_SIZE if length >= FULL_TABLE_START else FIRST_HASH_SIZE)
        # What the encoder's lookups (one per input byte after the first) cost.
        self.lookups = self.probes = self.longest = 0

    def _empty(self, size):
        self.keys = [-1] * size
        self.codes = [0] * size

    def _slot(self, key):
        """The slot of key, or the empty slot where it belongs, and the slots probed."""
        prefix, c = key & 0xFFF, key >> 12
        mask = len(self.keys) - 1
        h = (prefix + self.START[c]) & mask
        probes = 1
        while self.keys[h] >= 0 and self.keys[h] != key:
            h = (h + self.STEP[c]) & mask
            probes += 1
        return h, probes

    def get(self, key):
        h, probes = self._slot(key)
        self.lookups += 1
        self.probes += probes
        self.longest = max(self.longest, probes)
        return self.codes[h] if self.keys[h] == key else None

    def __setitem__(self, key, code):
        h, _ = self._slot(key)
        self.keys[h] = key
        self.codes[h] = code

    def widened(self):
        """The codes have grown: the strings of the first table move over."""
        if len(self.keys) == HASH_SIZE:
            return
        strings = [(k, c) for k, c in zip(self.keys, self.codes) if k >= 0]
        self._empty(HASH_SIZE)
        for key, code in strings:
            self[key] = code

    def clear(self):
        self._empty(HASH_SIZE)


def model_encode_codes(data, exact_hash=False):
    """The codes of the stream for ``data``, as (code, width) pairs."""
    data = bytes(data)
    return _encode_codes(data, _SlotTable(len(data)) if exact_hash else {})


def model_probe_counts(data):
    """(lookups, probes, longest): the slots the encoder's lookups probe on ``data``, in all
    and at most in one lookup."""
    data = bytes(data)
    table = _SlotTable(len(data))
    _encode_codes(data, table)
    return table.lookups, table.probes, table.longest


def _encode_codes(data, table):
    if not data:
        return [(END_CODE, 9)]
    exact_hash = isinstance(table, _SlotTable)
    codes = [(CLEAR_CODE, 9)]
    width, max_code, next_code = 9, 511, FIRST_CODE
    bits_out = 9
    bytes_in = 1
    next_ratio_check = RATIO_CHECK_GAP
    last_ratio = 0
    pending = data[0]
    for c in data[1:]:
        bytes_in += 1
        key = (c << 12) + pending
        code = table.get(key)
        if code is not None:
            pending = code
            continue
        codes.append((pending, width))
        bits_out += width
        table[key] = next_code
        next_code += 1
        pending = c
        reset = False
        if next_code == FULL_TABLE_CODE:
            reset = True
        elif next_code > max_code:
            width += 1
            max_code = (1 << width) - 1
            if exact_hash:
                table.widened()
        elif bytes_in >= next_ratio_check:
            next_ratio_check = bytes_in + RATIO_CHECK_GAP
            ratio = (bytes_in * 256) // bits_out
            if ratio > last_ratio:
                last_ratio = ratio
            else:
                reset = True
        if reset:
            # next_ratio_check keeps its value: the next test comes when the
            # count, restarted from 0, reaches it again.
            table.clear()
            last_ratio = 0
            codes.append((CLEAR_CODE, width))
            bytes_in = 0
            bits_out = width
            width, max_code, next_code = 9, 511, FIRST_CODE
    codes.append((pending, width))
    codes.append((END_CODE, width))
    return codes


def model_encode(data, exact_hash=False):
    """The LZW stream that kestrune.encode writes for the bytes ``data``."""
    return pack_codes(model_encode_codes(data, exact_hash))


def model_decode(stream, size):
    """Decode up to ``size`` bytes of ``stream`` as kestrune.decode does.

    Raises ModelBitReversed for a stream packed least significant bit first
    (inputs of two bytes or more) and ModelFault for a broken stream.
    """
    stream = bytes(stream)
    if len(stream) >= 2 and stream[0] == 0 and stream[1] & 1:
        raise ModelBitReversed()
    total = len(stream) * 8
    buf = stream + b"\0\0\0"  # a code of 12 bits lies within 3 bytes
    pos = 0

    def read(width):
        nonlocal pos
        i = pos >> 3
        window = (buf[i] << 16) | (buf[i + 1] << 8) | buf[i + 2]
        code = (window >> (24 - (pos & 7) - width)) & ((1 << width) - 1)
        pos += width
        return code

    def only_zeros_from(bit):
        i = bit >> 3
        if i >= len(stream):
            return True
        if stream[i] & (0xFF >> (bit & 7)):
            return False
        return not stream[i + 1 :].strip(b"\0")

    # table[code] is the string of the code, None when not defined
    table = [bytes([b]) for b in range(256)] + [None] * (TABLE_SIZE - 256)
    out = bytearray()
    width = 9
    free = FIRST_CODE  # next entry to define
    previous = None  # string of the previous code; None before any Clear
    grown = False  # the code just decoded made the width grow

    while len(out) < size:
        if total - pos < width:
            break
        just_grown, grown = grown, False
        start = pos
        code = read(width)
        if code == END_CODE:
            break
        if just_grown and code == 2 * END_CODE and only_zeros_from(start + width - 1):
            break  # the narrow end code and a zero bit
        if code == CLEAR_CODE:
            table[FIRST_CODE:] = [None] * (TABLE_SIZE - FIRST_CODE)
            free = FIRST_CODE
            width = 9
            if total - pos < 9:
                break
            code = read(9)
            if code == END_CODE:
                break
            if code >= 256:
                raise ModelFault("bad_code_after_clear")
            out.append(code)
            previous = table[code]
            continue
        if free >= TABLE_SIZE:
            raise ModelFault("table_full")
        if previous is None:
            raise ModelFault("no_clear_code")
        string = table[code]
        if code == free:
            string = None  # defined just below: previous + its own first byte
        table[free] = previous + (string or previous)[:1]
        free += 1
        if free > (1 << width) - 2 and width < 12:
            width += 1
            grown = True
        string = table[code]
        if string is None:
            raise ModelFault("undefined_string")
        out += string
        previous = string
    return bytes(out[:size])
