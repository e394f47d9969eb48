#!/usr/bin/python3
"""Writes a random-weight speech encoder of the real recogniser's size, three
ways with the same weights:

  OUT/Encoder.mlmodelc      ML program, float16 weights
  OUT/EncoderInt8.mlmodelc  ML program, int8 weights (per output channel,
                            constexpr_affine_dequantize)
  OUT/encoder.onnx (+ encoder.onnx.data)  ONNX, float32 weights (the float16
                            values widened), for ONNX Runtime

Architecture: 8x subsampling of 128 mel bands (three stride-2 3x3
convolutions, the last two depthwise + pointwise, 256 channels, then a linear
layer to the model width), 24 conformer blocks (half-step feed-forward,
8-head self-attention, convolution module with a depthwise kernel of 9 and
batch norm, half-step feed-forward, layer norm), width 1024, feed-forward
4096: about 584 M parameters. Input "audio_signal" [1, 128, T] (100 frames a
second), output "encoder" [1, ceil(T/8), 1024].

Benchmark only: needs Debian's python3-onnx (and NumPy). Run with
/usr/bin/python3 make_encoder.py OUT [--blocks N]
"""
import argparse
import json
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

D, H, FF, K, SUB, MELS = 1024, 8, 4096, 9, 256, 128


class Weights:
    """Random float16 weights, written as they are made to the three files."""

    def __init__(self, out):
        self.rng = np.random.default_rng(584)
        self.blob = open(os.path.join(out, "Encoder.mlmodelc/weights/weight.bin"), "wb")
        self.blob8 = open(os.path.join(out, "EncoderInt8.mlmodelc/weights/weight.bin"), "wb")
        self.onnx_data = open(os.path.join(out, "encoder.onnx.data"), "wb")
        for f in (self.blob, self.blob8):
            f.write(struct.pack("<II", 0, 2) + bytes(56))
        self.count = {id(self.blob): 0, id(self.blob8): 0}
        self.initializers = []
        self.parameters = 0

    def _blob(self, f, dtype_code, data):
        offset = f.tell()
        raw = data.tobytes()
        f.write(struct.pack("<IIQQ", 0xDEADBEEF, dtype_code, len(raw), offset + 64) + bytes(40))
        f.write(raw)
        f.write(bytes((-f.tell()) % 64))
        self.count[id(f)] += 1
        return offset

    def _onnx(self, name, values):
        t = TensorProto()
        t.name, t.data_type = name, TensorProto.FLOAT
        t.dims.extend(values.shape)
        off = self.onnx_data.tell()
        raw = values.astype("<f4").tobytes()
        self.onnx_data.write(raw)
        self.onnx_data.write(bytes((-self.onnx_data.tell()) % 64))
        t.data_location = TensorProto.EXTERNAL
        for k, v in (("location", "encoder.onnx.data"), ("offset", str(off)), ("length", str(len(raw)))):
            e = t.external_data.add()
            e.key, e.value = k, v
        self.initializers.append(t)

    def make(self, name, shape, fan_in=None, value=None, onnx_shape=None, quantise=False):
        """A weight; returns (fp16 MIL expression, int8 MIL prelude+expression)."""
        if value is not None:
            w = np.full(shape, value, dtype=np.float16)
        else:
            w = (self.rng.standard_normal(shape, dtype=np.float32) / np.sqrt(fan_in)).astype(np.float16)
        self.parameters += w.size
        dims = ", ".join(str(d) for d in shape)
        path = 'string("@model_path/weights/weight.bin")'
        off = self._blob(self.blob, 1, w)
        fp16 = f"tensor<fp16, [{dims}]>(BLOBFILE(path = {path}, offset = uint64({off})))"
        w32 = w.astype(np.float32)
        # ONNX holds matrix-product weights as [K, N].
        self._onnx(name, w32.T.copy() if onnx_shape == "T" else w32)
        if not quantise:
            off8 = self._blob(self.blob8, 1, w)
            return fp16, [], f"tensor<fp16, [{dims}]>(BLOBFILE(path = {path}, offset = uint64({off8})))"
        rows = w32.reshape(shape[0], -1)
        scale = np.maximum(np.abs(rows).max(axis=1), 1e-8) / 127.0
        q = np.clip(np.round(rows / scale[:, None]), -127, 127).astype(np.int8).reshape(shape)
        qoff = self._blob(self.blob8, 4, q)
        soff = self._blob(self.blob8, 1, scale.astype(np.float16))
        prelude = [
            f"tensor<fp16, [{dims}]> {name} = constexpr_affine_dequantize("
            f"quantized_data = tensor<int8, [{dims}]>(BLOBFILE(path = {path}, offset = uint64({qoff}))), "
            f"zero_point = int8(0), scale = tensor<fp16, [{shape[0]}]>(BLOBFILE(path = {path}, offset = uint64({soff}))), "
            f'axis = int32(0))[name = string("{name}")];'
        ]
        return fp16, prelude, name

    def close(self):
        for f in (self.blob, self.blob8):
            f.seek(0)
            f.write(struct.pack("<I", self.count[id(f)]))
            f.close()
        self.onnx_data.close()


class Program:
    """Emits the same graph as MIL statements (two variants) and ONNX nodes."""

    def __init__(self, weights):
        self.w = weights
        self.mil16, self.mil8, self.nodes, self.n = [], [], [], 0
        self.consts = {}

    def fresh(self, base):
        self.n += 1
        return f"{base}_{self.n}"

    def emit(self, text):
        self.mil16.append(text)
        self.mil8.append(text)

    def weight(self, name, shape, fan_in=None, value=None, onnx_shape=None, quantise=False):
        fp16, prelude, ref8 = self.w.make(name, shape, fan_in, value, onnx_shape, quantise)
        self.mil8.extend(prelude)
        return fp16, ref8

    def op(self, out_type, base, op, args, onnx_nodes=None):
        """One MIL statement; args values may be (fp16 text, int8 text) pairs."""
        name = self.fresh(base)
        a16 = ", ".join(f"{k} = {v[0] if isinstance(v, tuple) else v}" for k, v in args)
        a8 = ", ".join(f"{k} = {v[1] if isinstance(v, tuple) else v}" for k, v in args)
        tail = f'[name = string("{name}")];'
        self.mil16.append(f"{out_type} {name} = {op}({a16}){tail}")
        self.mil8.append(f"{out_type} {name} = {op}({a8}){tail}")
        return name

    def onnx_const(self, values, dtype=TensorProto.INT64):
        key = (tuple(values), dtype)
        if key not in self.consts:
            name = f"c{len(self.consts)}"
            self.consts[key] = name
            arr = np.array(values, dtype=np.int64 if dtype == TensorProto.INT64 else np.float32)
            self.nodes.append(helper.make_node("Constant", [], [name], value=numpy_helper.from_array(arr)))
        return self.consts[key]

    def node(self, op, inputs, **attrs):
        out = self.fresh("o")
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out


def t(shape):
    return f"tensor<fp32, [{', '.join(str(d) for d in shape)}]>"


def ints(values):
    return f"tensor<int32, [{len(values)}]>([{', '.join(str(v) for v in values)}])"


def build(out, blocks):
    for d in ("Encoder.mlmodelc/weights", "EncoderInt8.mlmodelc/weights"):
        os.makedirs(os.path.join(out, d), exist_ok=True)
    w = Weights(out)
    p = Program(w)
    S = "?"  # the frame count after subsampling

    # ---- subsampling: [1, 128, T] -> [1, T/8, 1024] ----
    # Time first, as [1, 1, T, mels] images.
    x = p.op(t([1, "?", MELS]), "time_first", "transpose", [("x", "audio_signal"), ("perm", ints([0, 2, 1]))])
    x = p.op(t([1, 1, "?", MELS]), "expand", "expand_dims", [("x", x), ("axes", ints([1]))])
    ox = p.node("Unsqueeze", [p.node("Transpose", ["audio_signal"], perm=[0, 2, 1]), p.onnx_const([1])])
    conv2 = [("strides", ints([2, 2])), ("pad_type", 'string("custom")'), ("pad", ints([1, 1, 1, 1]))]
    ow = p.weight("pre_conv0_w", (SUB, 1, 3, 3), fan_in=9)
    ob = p.weight("pre_conv0_b", (SUB,), value=0.01)
    x = p.op(t([1, SUB, "?", MELS // 2]), "conv", "conv", [("x", x), ("weight", ow), ("bias", ob)] + conv2)
    ox = p.node("Conv", [ox, "pre_conv0_w", "pre_conv0_b"], strides=[2, 2], pads=[1, 1, 1, 1])
    x = p.op(t([1, SUB, "?", MELS // 2]), "relu", "relu", [("x", x)])
    ox = p.node("Relu", [ox])
    f = MELS // 2
    for i in (1, 2):
        f //= 2
        dw = p.weight(f"pre_dw{i}_w", (SUB, 1, 3, 3), fan_in=9)
        db = p.weight(f"pre_dw{i}_b", (SUB,), value=0.0)
        x = p.op(t([1, SUB, "?", f]), "dw", "conv",
                 [("x", x), ("weight", dw), ("bias", db), ("groups", f"int32({SUB})")] + conv2)
        ox = p.node("Conv", [ox, f"pre_dw{i}_w", f"pre_dw{i}_b"], strides=[2, 2], pads=[1, 1, 1, 1], group=SUB)
        pw = p.weight(f"pre_pw{i}_w", (SUB, SUB, 1, 1), fan_in=SUB)
        pb = p.weight(f"pre_pw{i}_b", (SUB,), value=0.0)
        x = p.op(t([1, SUB, "?", f]), "pw", "conv", [("x", x), ("weight", pw), ("bias", pb)])
        ox = p.node("Conv", [ox, f"pre_pw{i}_w", f"pre_pw{i}_b"])
        x = p.op(t([1, SUB, "?", f]), "relu", "relu", [("x", x)])
        ox = p.node("Relu", [ox])
    x = p.op(t([1, "?", SUB, f]), "tr", "transpose", [("x", x), ("perm", ints([0, 2, 1, 3]))])
    ox = p.node("Transpose", [ox], perm=[0, 2, 1, 3])
    x = p.op(t([1, "?", SUB * f]), "flat", "reshape", [("x", x), ("shape", ints([1, -1, SUB * f]))])
    ox = p.node("Reshape", [ox, p.onnx_const([1, -1, SUB * f])])

    def linear(x, ox, name, n, k):
        wt = p.weight(name + "_w", (n, k), fan_in=k, onnx_shape="T", quantise=True)
        bs = p.weight(name + "_b", (n,), value=0.0)
        y = p.op(t([1, S, n]), name, "linear", [("x", x), ("weight", wt), ("bias", bs)])
        oy = p.node("Add", [p.node("MatMul", [ox, name + "_w"]), name + "_b"])
        return y, oy

    def layer_norm(x, ox, name):
        g = p.weight(name + "_g", (D,), value=1.0)
        b = p.weight(name + "_b", (D,), value=0.0)
        y = p.op(t([1, S, D]), name, "layer_norm",
                 [("x", x), ("axes", ints([-1])), ("gamma", g), ("beta", b), ("epsilon", "fp32(0x1.4f8b588e368f1p-17)")])
        oy = p.node("LayerNormalization", [ox, name + "_g", name + "_b"], axis=-1, epsilon=1e-5)
        return y, oy

    def add(a, oa, b, ob, shape=None):
        return p.op(t(shape or [1, S, D]), "add", "add", [("x", a), ("y", b)]), p.node("Add", [oa, ob])

    def silu(x, ox, shape):
        y = p.op(t(shape), "silu", "silu", [("x", x)])
        return y, p.node("Mul", [ox, p.node("Sigmoid", [ox])])

    x, ox = linear(x, ox, "pre_out", D, SUB * f)

    def feed_forward(x, ox, name):
        h, oh = layer_norm(x, ox, name + "_ln")
        h, oh = linear(h, oh, name + "_up", FF, D)
        h, oh = silu(h, oh, [1, S, FF])
        h, oh = linear(h, oh, name + "_down", D, FF)
        h = p.op(t([1, S, D]), "half", "mul", [("x", h), ("y", "fp32(0x1p-1)")])
        oh = p.node("Mul", [oh, p.onnx_const([0.5], TensorProto.FLOAT)])
        return add(x, ox, h, oh)

    heads_shape = [1, S, H, D // H]
    for b in range(blocks):
        n = f"b{b}"
        x, ox = feed_forward(x, ox, n + "_ff1")
        # self-attention
        h, oh = layer_norm(x, ox, n + "_att_ln")
        qkv = []
        for part in ("q", "k", "v"):
            y, oy = linear(h, oh, f"{n}_att_{part}", D, D)
            y = p.op(t(heads_shape), "heads", "reshape", [("x", y), ("shape", ints([1, -1, H, D // H]))])
            y = p.op(t([1, H, S, D // H]), "heads_t", "transpose", [("x", y), ("perm", ints([0, 2, 1, 3]))])
            oy = p.node("Transpose", [p.node("Reshape", [oy, p.onnx_const([1, -1, H, D // H])])], perm=[0, 2, 1, 3])
            qkv.append((y, oy))
        (q, oq), (k, ok), (v, ov) = qkv
        a = p.op(t([1, H, S, D // H]), "att", "scaled_dot_product_attention", [("query", q), ("key", k), ("value", v)])
        scores = p.node("MatMul", [oq, p.node("Transpose", [ok], perm=[0, 1, 3, 2])])
        scores = p.node("Mul", [scores, p.onnx_const([1.0 / np.sqrt(D // H)], TensorProto.FLOAT)])
        oa = p.node("MatMul", [p.node("Softmax", [scores], axis=-1), ov])
        a = p.op(t(heads_shape), "merge_t", "transpose", [("x", a), ("perm", ints([0, 2, 1, 3]))])
        a = p.op(t([1, S, D]), "merge", "reshape", [("x", a), ("shape", ints([1, -1, D]))])
        oa = p.node("Reshape", [p.node("Transpose", [oa], perm=[0, 2, 1, 3]), p.onnx_const([1, -1, D])])
        a, oa = linear(a, oa, f"{n}_att_out", D, D)
        x, ox = add(x, ox, a, oa)
        # convolution module, channels first
        h, oh = layer_norm(x, ox, n + "_conv_ln")
        h = p.op(t([1, D, S]), "ct", "transpose", [("x", h), ("perm", ints([0, 2, 1]))])
        oh = p.node("Transpose", [oh], perm=[0, 2, 1])
        w1 = p.weight(f"{n}_conv_pw1_w", (2 * D, D, 1), fan_in=D, quantise=True)
        b1 = p.weight(f"{n}_conv_pw1_b", (2 * D,), value=0.0)
        h = p.op(t([1, 2 * D, S]), "pw1", "conv", [("x", h), ("weight", w1), ("bias", b1)])
        oh = p.node("Conv", [oh, f"{n}_conv_pw1_w", f"{n}_conv_pw1_b"])
        ga = p.fresh("glu_a")
        gb = p.fresh("glu_b")
        line = (f"{t([1, D, S])} {ga}, {t([1, D, S])} {gb} = split(x = {h}, num_splits = int32(2), axis = int32(1))"
                f'[name = string("{ga}")];')
        p.emit(line)
        g = p.op(t([1, D, S]), "gate", "sigmoid", [("x", gb)])
        h = p.op(t([1, D, S]), "glu", "mul", [("x", ga), ("y", g)])
        oa_, ob_ = p.fresh("o"), p.fresh("o")
        p.nodes.append(helper.make_node("Split", [oh, p.onnx_const([D, D])], [oa_, ob_], axis=1))
        oh = p.node("Mul", [oa_, p.node("Sigmoid", [ob_])])
        dw = p.weight(f"{n}_conv_dw_w", (D, 1, K), fan_in=K)
        db = p.weight(f"{n}_conv_dw_b", (D,), value=0.0)
        h = p.op(t([1, D, S]), "dw", "conv", [("x", h), ("weight", dw), ("bias", db), ("groups", f"int32({D})"),
                                               ("pad_type", 'string("custom")'), ("pad", ints([K // 2, K // 2]))])
        oh = p.node("Conv", [oh, f"{n}_conv_dw_w", f"{n}_conv_dw_b"], group=D, pads=[K // 2, K // 2])
        bn = {}
        for part, val in (("mean", 0.0), ("var", 1.0), ("g", 1.0), ("b", 0.0)):
            bn[part] = p.weight(f"{n}_conv_bn_{part}", (D,), value=val)
        h = p.op(t([1, D, S]), "bn", "batch_norm", [("x", h), ("mean", bn["mean"]), ("variance", bn["var"]),
                                                     ("gamma", bn["g"]), ("beta", bn["b"]), ("epsilon", "fp32(0x1.4f8b588e368f1p-17)")])
        oh = p.node("BatchNormalization", [oh] + [f"{n}_conv_bn_{s}" for s in ("g", "b", "mean", "var")], epsilon=1e-5)
        h, oh = silu(h, oh, [1, D, S])
        w2 = p.weight(f"{n}_conv_pw2_w", (D, D, 1), fan_in=D, quantise=True)
        b2 = p.weight(f"{n}_conv_pw2_b", (D,), value=0.0)
        h = p.op(t([1, D, S]), "pw2", "conv", [("x", h), ("weight", w2), ("bias", b2)])
        oh = p.node("Conv", [oh, f"{n}_conv_pw2_w", f"{n}_conv_pw2_b"])
        h = p.op(t([1, S, D]), "ct", "transpose", [("x", h), ("perm", ints([0, 2, 1]))])
        oh = p.node("Transpose", [oh], perm=[0, 2, 1])
        x, ox = add(x, ox, h, oh)
        x, ox = feed_forward(x, ox, n + "_ff2")
        x, ox = layer_norm(x, ox, n + "_out_ln")
        print(f"block {b + 1}/{blocks}", file=sys.stderr)

    w.close()
    header = (
        "program(1.0)\n"
        '[buildInfo = dict<string, string>({{"coremlc-version", "3304.6.2"}})]\n'
        "{\n"
        f"    func main<ios17>({t([1, MELS, '?'])} audio_signal) {{\n"
    )
    for folder, lines in (("Encoder.mlmodelc", p.mil16), ("EncoderInt8.mlmodelc", p.mil8)):
        body = "".join(f"        {l}\n" for l in lines)
        body += f"        {t([1, S, D])} encoder = identity(x = {x})[name = string(\"encoder\")];\n"
        with open(os.path.join(out, folder, "model.mil"), "w") as fh:
            fh.write(header + body + "    } -> (encoder);\n}\n")
        meta = [{
            "modelType": {"name": "MLModelType_mlProgram"},
            "metadataOutputVersion": "3.0",
            "userDefinedMetadata": {"parameters": str(w.parameters), "blocks": str(blocks)},
            "inputSchema": [{"name": "audio_signal", "type": "MultiArray", "dataType": "Float32",
                             "shape": "[1, 128, 1000]", "hasShapeFlexibility": "1",
                             "shapeRange": "[[1, 1], [128, 128], [8, 60000]]"}],
            "outputSchema": [{"name": "encoder", "type": "MultiArray", "dataType": "Float32",
                              "shape": "[1, 125, 1024]"}],
        }]
        with open(os.path.join(out, folder, "metadata.json"), "w") as fh:
            json.dump(meta, fh, indent=1)
        open(os.path.join(out, folder, "coremldata.bin"), "wb").close()

    graph = helper.make_graph(
        p.nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, MELS, "T"])],
        [helper.make_tensor_value_info(ox, TensorProto.FLOAT, [1, "S", D])],
        initializer=w.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="bench-ml")
    model.ir_version = 8
    onnx.save_model(model, os.path.join(out, "encoder.onnx"))
    print(f"{w.parameters} parameters, {blocks} blocks", file=sys.stderr)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--blocks", type=int, default=24)
    args = ap.parse_args()
    build(args.out, args.blocks)
