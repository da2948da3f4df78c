#!/usr/bin/env python3
"""Writes whisper.cpp model files with made-up weights, for tests and benchmarks.

No real model can be downloaded where the tests run, so the tests load files that have the exact
layout whisper.cpp 1.9 reads (the layout of its models/convert-pt-to-ggml.py and
models/convert-silero-vad-to-ggml.py) but weights chosen here.

  whisper_inprocess_models.py whisper OUT [--dims test|tiny|base|small] [--seed N]
      A Whisper model. "test" is one layer wide 16 (about 2 MB, loads and runs in a blink);
      "tiny", "base" and "small" have the real dimensions of those models, so the encoder costs what it
      costs with real weights. Weights are random; the vocabulary is made of Russian and English
      word pieces, some of them cut inside a UTF-8 character as real byte-level BPE pieces are.

  whisper_inprocess_models.py vad OUT
      A Silero VAD model (silero-v6.2.0 layout). Its weights are set by hand so the network is an
      energy gate: a window with sound scores near 1, a silent one near 0. Voice-activity
      detection thus runs through whisper.cpp's real VAD code and splits speech from silence
      predictably.

Only the standard library is used.
"""

import argparse
import array
import math
import random
import struct
import sys

GGML_MAGIC = 0x67676D6C
F32, F16 = 0, 1

DIMS = {
    # n_audio_state, n_audio_head, n_audio_layer, n_text_state, n_text_head, n_text_layer
    "test": (16, 2, 1, 16, 2, 1),
    "tiny": (384, 6, 4, 384, 6, 4),
    "base": (512, 8, 6, 512, 8, 6),
    "small": (768, 12, 12, 768, 12, 12),
}
N_VOCAB = 51865  # multilingual: language detection works
N_TEXT_TOKENS = 50257  # tokens written into the file; whisper.cpp adds the special ones
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT_BINS = 201

WORDS = (
    "привет мир речь модель слово время голос запись текст начало конец пример проверка звук "
    "громко тихо быстро медленно сегодня завтра вчера здесь там один два три четыре пять "
    "ёжик щука эхо юла яблоко "
    "hello world speech model word time voice record text start end sample check sound "
    "loud quiet fast slow today tomorrow here there one two three four five"
).split()


class Writer:
    def __init__(self, path):
        self.f = open(path, "wb")

    def i32(self, *values):
        self.f.write(struct.pack("<%di" % len(values), *values))

    def raw(self, data):
        self.f.write(data)

    def tensor(self, name, shape, ftype, data):
        """shape is in PyTorch order; ggml stores it reversed, as the converters do."""
        name_bytes = name.encode("utf-8")
        self.i32(len(shape), len(name_bytes), ftype)
        self.i32(*reversed(shape))
        self.raw(name_bytes)
        self.raw(data)

    def close(self):
        self.f.close()


class Values:
    """Random tensor contents. Big tensors are cut from a pool of random numbers (scaled once per
    spread), which keeps writing a model with hundreds of millions of weights quick."""

    POOL = 1 << 20

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.pool = [self.rng.gauss(0.0, 1.0) for _ in range(self.POOL)]
        self.scaled = {}

    def data(self, count, ftype, std):
        if count <= self.POOL // 4:
            return _pack([std * self.rng.gauss(0.0, 1.0) for _ in range(count)], ftype)
        key = (ftype, std)
        if key not in self.scaled:
            self.scaled[key] = _pack([std * v for v in self.pool], ftype)
        pool = self.scaled[key]
        size = 2 if ftype == F16 else 4
        out = bytearray()
        need = count * size
        while len(out) < need:
            start = self.rng.randrange(self.POOL) * size
            out += pool[start:start + need - len(out)]
        return bytes(out)

    def const(self, count, ftype, value):
        return _pack([value] * count, ftype)


def _pack(values, ftype):
    if ftype == F16:
        return struct.pack("<%de" % len(values), *values)
    return array.array("f", values).tobytes()


def _vocab(seed):
    """Byte tokens first (as in byte-level BPE), then word pieces. Most pieces begin with a space,
    as whole words do in the real vocabulary; some are cut inside a Cyrillic letter, so decoded
    text has characters split across tokens."""
    rng = random.Random(seed)
    tokens, seen = [], set()

    def add(tok):
        if tok and tok not in seen and len(tokens) < N_TEXT_TOKENS:
            seen.add(tok)
            tokens.append(tok)

    for b in range(256):
        add(bytes([b]))
    words = [(" " + form).encode("utf-8") for w in WORDS for form in (w, w.capitalize())]
    for word in words:
        add(word)
    for word in words:
        # " слово" -> " сл" + "ово", and a cut between the two bytes of a letter: " с\xd0" + "\xbbово".
        if word[1] >= 0x80:
            add(word[:3])
            add(word[3:])
            add(word[:4])
            add(word[4:])
    for punct in (",", ".", "?", "!"):
        add(punct.encode("utf-8"))
    while len(tokens) < N_TEXT_TOKENS:
        a, b = rng.choice(words), rng.choice(words)
        add(a + b[1:rng.randrange(2, len(b) + 1)])
    return tokens


def _mel_filters():
    """Triangular filters over the 201 FFT bins, evenly spaced on the mel scale."""
    def mel(f):
        return 2595.0 * math.log10(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (10 ** (m / 2595.0) - 1.0)

    edges = [hz(mel(0.0) + (mel(8000.0) - mel(0.0)) * i / (N_MELS + 1)) for i in range(N_MELS + 2)]
    bins = [8000.0 * k / (N_FFT_BINS - 1) for k in range(N_FFT_BINS)]
    out = []
    for m in range(N_MELS):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        for f in bins:
            if lo <= f <= mid and mid > lo:
                out.append((f - lo) / (mid - lo))
            elif mid < f <= hi and hi > mid:
                out.append((hi - f) / (hi - mid))
            else:
                out.append(0.0)
    return out


# Ids of the multilingual vocabulary's special tokens (whisper.cpp counts them from the text tokens).
EOT = N_TEXT_TOKENS
SOT = EOT + 1
TRANSCRIBE = EOT + 1 + 1 + 99 + 1  # after <|startoftranscript|>, 99 languages and <|translate|>
LAST_TIMESTAMP = N_VOCAB - 1  # <|30.00|>
TEXT_PER_WINDOW = 60


def _narrow_decoder_embeddings(vals, width):
    """Narrow test models: two dimensions are set aside. Dimension 0 is a clock (it grows with
    the position in the text) and only end-of-text reads it, so end-of-text wins after a few dozen
    tokens; dimension 1 is constant and pushes the special and timestamp tokens down, so the
    decoder mostly writes text and now and then a timestamp."""
    tokens = bytearray(vals.data(N_VOCAB * width, F16, 1.9 / math.sqrt(width - 2)))
    for t in range(N_VOCAB):
        row = t * width * 2
        if t == EOT:
            tokens[row:row + width * 2] = bytes(width * 2)
            struct.pack_into("<2e", tokens, row, 3.0, -1.0)
        else:
            struct.pack_into("<2e", tokens, row, 0.0, 0.0 if t < EOT else -2.0)
    positions = bytearray(vals.data(N_TEXT_CTX * width, F32, 0.1))
    for p in range(N_TEXT_CTX):
        struct.pack_into("<2f", positions, p * width * 4, 0.25 * p, 2.0)
    return bytes(tokens), bytes(positions)


class Chain:
    """Decoder weights of real width that write a fixed sentence.

    Random weights would make a decoder write random tokens with no confidence, and whisper.cpp
    would retry every window at five temperatures: far more decoding than real speech costs. Here
    every token embedding is a random unit vector, the blocks add almost nothing to the residual
    stream, except that the first block's MLP maps the embedding of <|transcribe|> and of each
    token of a fixed 60-token sentence to the embedding of the token that follows it; the sentence
    ends with the timestamp <|30.00|> (whisper.cpp takes a window without any timestamp for a
    failed decoding) and end-of-text. Each 30-second window thus gets 60 confident, varied text
    tokens, whatever text came before, and the decoder costs what it costs on real speech."""

    def __init__(self, vals, width):
        self.width = width
        text = vals.data((SOT + 1) * width, F16, 1.0 / math.sqrt(width))  # text, end-of-text and start
        quiet = vals.data((N_VOCAB - SOT - 1) * width, F16, 0.1 / math.sqrt(width))
        self.tokens = bytearray(text + quiet)
        rng = random.Random(width)
        sentence = [rng.randrange(256, EOT) for _ in range(TEXT_PER_WINDOW)]
        self.order = [TRANSCRIBE] + sentence + [LAST_TIMESTAMP, EOT]
        # These two get full-size embeddings too, so the MLP recognises them.
        for token in (TRANSCRIBE, LAST_TIMESTAMP):
            struct.pack_into("<%de" % width, self.tokens, token * width * 2, *self._unit(rng))

    def _unit(self, rng):
        v = [rng.gauss(0.0, 1.0) for _ in range(self.width)]
        n = math.sqrt(sum(x * x for x in v))
        return [x / n for x in v]

    def row(self, token):
        return struct.unpack_from("<%de" % self.width, self.tokens, token * self.width * 2)

    def positions(self, vals):
        return vals.data(N_TEXT_CTX * self.width, F32, 0.1 / math.sqrt(self.width))

    def mlp(self):
        """mlp.0 (4w x w) and its bias, mlp.2 (w x 4w) and its bias: hidden unit h fires for the
        h-th token of the order and writes twice the embedding of the next one."""
        w = self.width
        hidden = 4 * w
        w0 = [0.0] * (hidden * w)
        w2 = [0.0] * (w * hidden)
        bias = -10.0
        # The MLP sees the layer-normed embedding: a unit vector times sqrt(width).
        fired = math.sqrt(w) + bias
        for h, (token, following) in enumerate(zip(self.order, self.order[1:])):
            u = self.row(token)
            n = math.sqrt(sum(x * x for x in u))
            w0[h * w:(h + 1) * w] = [x / n for x in u]
            target = self.row(following)
            for i in range(w):
                w2[i * hidden + h] = 2.0 * target[i] / fired
        return (_pack(w0, F16), _pack([bias] * hidden, F32), _pack(w2, F16), _pack([0.0] * w, F32))


def write_whisper(path, dims_name, seed):
    a_state, a_head, a_layer, t_state, t_head, t_layer = DIMS[dims_name]
    vals = Values(seed)
    w = Writer(path)
    w.i32(GGML_MAGIC, N_VOCAB, N_AUDIO_CTX, a_state, a_head, a_layer, N_TEXT_CTX, t_state, t_head,
          t_layer, N_MELS, 1)  # ftype 1: big matrices in f16
    w.i32(N_MELS, N_FFT_BINS)
    w.raw(array.array("f", _mel_filters()).tobytes())
    vocab = _vocab(seed)
    w.i32(len(vocab))
    for tok in vocab:
        w.i32(len(tok))
        w.raw(tok)

    def matrix(name, rows, cols, gain=1.0):
        w.tensor(name, (rows, cols), F16, vals.data(rows * cols, F16, gain / math.sqrt(cols)))

    def vector(name, n, std=0.02):
        w.tensor(name, (n,), F32, vals.data(n, F32, std))

    def norm(prefix, n):
        w.tensor(prefix + ".weight", (n,), F32, vals.const(n, F32, 1.0))
        w.tensor(prefix + ".bias", (n,), F32, vals.const(n, F32, 0.0))

    def attention(prefix, n, out_gain=1.0):
        matrix(prefix + ".query.weight", n, n)
        vector(prefix + ".query.bias", n)
        matrix(prefix + ".key.weight", n, n)
        matrix(prefix + ".value.weight", n, n)
        vector(prefix + ".value.bias", n)
        matrix(prefix + ".out.weight", n, n, out_gain)
        vector(prefix + ".out.bias", n, 0.02 * out_gain)

    def mlp(prefix, n, out_gain=1.0):
        matrix(prefix + ".mlp.0.weight", 4 * n, n)
        vector(prefix + ".mlp.0.bias", 4 * n)
        matrix(prefix + ".mlp.2.weight", n, 4 * n, out_gain)
        vector(prefix + ".mlp.2.bias", n, 0.02 * out_gain)

    # Encoder: as convert-pt-to-ggml.py writes it (conv biases as (n, 1), kept in f32).
    w.tensor("encoder.positional_embedding", (N_AUDIO_CTX, a_state), F32,
             vals.data(N_AUDIO_CTX * a_state, F32, 0.1))
    w.tensor("encoder.conv1.weight", (a_state, N_MELS, 3), F16,
             vals.data(a_state * N_MELS * 3, F16, 1.0 / math.sqrt(3 * N_MELS)))
    w.tensor("encoder.conv1.bias", (a_state, 1), F32, vals.data(a_state, F32, 0.02))
    w.tensor("encoder.conv2.weight", (a_state, a_state, 3), F16,
             vals.data(a_state * a_state * 3, F16, 1.0 / math.sqrt(3 * a_state)))
    w.tensor("encoder.conv2.bias", (a_state, 1), F32, vals.data(a_state, F32, 0.02))
    for i in range(a_layer):
        p = "encoder.blocks.%d" % i
        attention(p + ".attn", a_state)
        norm(p + ".attn_ln", a_state)
        mlp(p, a_state)
        norm(p + ".mlp_ln", a_state)
    norm("encoder.ln_post", a_state)

    # Decoder. At real widths its blocks barely touch the residual stream (see Chain); they still
    # cost the full computation.
    if t_state < 64:
        quiet, chain = 1.0, None
        token_embedding, positional_embedding = _narrow_decoder_embeddings(vals, t_state)
    else:
        quiet, chain = 0.001, Chain(vals, t_state)
        token_embedding, positional_embedding = bytes(chain.tokens), chain.positions(vals)
    w.tensor("decoder.token_embedding.weight", (N_VOCAB, t_state), F16, token_embedding)
    w.tensor("decoder.positional_embedding", (N_TEXT_CTX, t_state), F32, positional_embedding)
    for i in range(t_layer):
        p = "decoder.blocks.%d" % i
        attention(p + ".attn", t_state, quiet)
        norm(p + ".attn_ln", t_state)
        attention(p + ".cross_attn", t_state, quiet)
        norm(p + ".cross_attn_ln", t_state)
        if chain and i == 0:
            w0, b0, w2, b2 = chain.mlp()
            w.tensor(p + ".mlp.0.weight", (4 * t_state, t_state), F16, w0)
            w.tensor(p + ".mlp.0.bias", (4 * t_state,), F32, b0)
            w.tensor(p + ".mlp.2.weight", (t_state, 4 * t_state), F16, w2)
            w.tensor(p + ".mlp.2.bias", (t_state,), F32, b2)
        else:
            mlp(p, t_state, quiet)
        norm(p + ".mlp_ln", t_state)
    norm("decoder.ln", t_state)
    w.close()


def write_vad(path):
    """Silero layout: STFT (258 filters of 256 samples, magnitude of 129 bins), four 1-D convolutions
    (129->128->64->64->128, kernel 3), one LSTM cell of 128 and a final 1x1 convolution."""
    w = Writer(path)
    w.i32(GGML_MAGIC)
    model_type = b"silero-16k"
    w.i32(len(model_type))
    w.raw(model_type)
    w.i32(6, 2, 0)  # version 6.2.0
    w.i32(512, 64)  # window, context
    channels_in, channels_out = [129, 128, 64, 64], [128, 64, 64, 128]
    w.i32(4)
    for cin, cout in zip(channels_in, channels_out):
        w.i32(cin, cout, 3)
    w.i32(128, 128, 128, 1)  # LSTM input and hidden size; final conv in and out

    # Encoder: every output channel averages its inputs, so the features carry the loudness of
    # the window and are zero for silence.
    for i, (cin, cout) in enumerate(zip(channels_in, channels_out)):
        w.tensor("_model.encoder.%d.reparam_conv.weight" % i, (cout, cin, 3), F16,
                 _pack([1.0 / (cin * 3)] * (cout * cin * 3), F16))
        w.tensor("_model.encoder.%d.reparam_conv.bias" % i, (cout,), F32, _pack([0.0] * cout, F32))

    # LSTM gates in PyTorch order (input, forget, cell, output). The input gate opens with
    # loudness above a small threshold, the cell candidate is 1 and the forget gate keeps about
    # 0.8 of the cell per 32 ms window: sound raises the cell at once, and it takes some 300 ms of
    # silence to fall below the speech threshold again, so the pauses between words do not split
    # the speech, as with the real model.
    hidden = 128
    gain, threshold = 200.0, 0.02
    weight_ih = []
    for gate in range(4):
        for _ in range(hidden):
            weight_ih.extend([gain / hidden if gate == 0 else 0.0] * hidden)
    bias_ih = [-gain * threshold] * hidden + [1.4] * hidden + [6.0] * hidden + [6.0] * hidden
    w.tensor("_model.decoder.rnn.weight_ih", (4 * hidden, hidden), F32, _pack(weight_ih, F32))
    w.tensor("_model.decoder.rnn.weight_hh", (4 * hidden, hidden), F32, _pack([0.0] * (4 * hidden * hidden), F32))
    w.tensor("_model.decoder.rnn.bias_ih", (4 * hidden,), F32, _pack(bias_ih, F32))
    w.tensor("_model.decoder.rnn.bias_hh", (4 * hidden,), F32, _pack([0.0] * (4 * hidden), F32))
    # Final: probability = sigmoid(12 * mean(relu(h)) - 6): above 0.9 while the cell is up,
    # below 0.01 in long silence.
    w.tensor("_model.decoder.decoder.2.weight", (hidden,), F16, _pack([12.0 / hidden] * hidden, F16))
    w.tensor("_model.decoder.decoder.2.bias", (1,), F32, _pack([-6.0], F32))

    # STFT basis as the converter stores it: shape (258, 1, 256), real parts then imaginary parts
    # of a Hann-windowed DFT.
    n = 256
    hann = [0.5 - 0.5 * math.cos(2 * math.pi * t / n) for t in range(n)]
    basis = []
    for k in range(129):
        basis.extend(hann[t] * math.cos(2 * math.pi * k * t / n) for t in range(n))
    for k in range(129):
        basis.extend(-hann[t] * math.sin(2 * math.pi * k * t / n) for t in range(n))
    w.tensor("_model.stft.forward_basis_buffer", (258, 1, 256), F16, _pack(basis, F16))
    w.close()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=("whisper", "vad"))
    parser.add_argument("out")
    parser.add_argument("--dims", choices=sorted(DIMS), default="test")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    if args.kind == "whisper":
        write_whisper(args.out, args.dims, args.seed)
    else:
        write_vad(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
