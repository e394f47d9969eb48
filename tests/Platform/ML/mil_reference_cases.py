#!/usr/bin/python3
"""Writes MilReferenceCases.inc: hand-written ML programs, their inputs and
NumPy reference outputs, embedded so that the tests need no Python.

Run by hand after changing a case:  /usr/bin/python3 mil_reference_cases.py
"""
import math
import warnings
import os

import numpy as np

warnings.simplefilter("ignore")
rng = np.random.default_rng(20261212)
cases = []
NAMES = {np.float32: "fp32", np.float64: "fp32", np.float16: "fp16", np.int32: "int32", np.int64: "int32", np.bool_: "bool"}


def mil_type(a, dt=None):
    dt = dt or NAMES[a.dtype.type]
    return f"tensor<{dt}, [{', '.join(str(d) for d in a.shape)}]>"


def lit_scalar(v, dt):
    if dt in ("fp32", "fp16"):
        return float(v).hex() if isinstance(v, float) or dt else str(v)
    if dt == "bool":
        return "true" if v else "false"
    return str(int(v))


class Case:
    def __init__(self, name, tol=1e-5):
        self.name, self.tol = name, tol
        self.inputs, self.body, self.outputs, self.consts = [], [], [], 0
        self.old = len(cases) % 2 == 1  # alternate the two spellings
        self.opset = "ios18"  # operations follow the definitions of this opset

    def input(self, name, a, decl=None):
        self.inputs.append((name, a, decl))
        return name

    def s(self, text):
        return f'tensor<string, []>("{text}")' if self.old else f'string("{text}")'

    def const(self, value, dt=None):
        self.consts += 1
        name = f"k{self.consts}_c"
        if isinstance(value, str):
            t = "tensor<string, []>" if self.old else "string"
            v = self.s(value)
        elif isinstance(value, (bool, int, float)) and not isinstance(value, np.ndarray):
            dt = dt or ("bool" if isinstance(value, bool) else "int32" if isinstance(value, int) else "fp32")
            t = f"tensor<{dt}, []>" if self.old else dt
            v = f"{t}({lit_scalar(value, dt)})"
        else:
            a = np.asarray(value)
            dt = dt or NAMES[a.dtype.type]
            t = mil_type(a, dt)
            items = ", ".join(lit_scalar(x, dt) for x in a.reshape(-1).tolist())
            v = f"{t}([{items}])"
        self.body.append(f"{t} {name} = const()[name = {self.s(name)}, val = {v}];")
        return name

    def op(self, outs, op, **args):
        """outs: list of (type text, name)."""
        parts = []
        for k, v in args.items():
            if isinstance(v, (list, tuple)):
                parts.append(f"{k} = ({', '.join(v)})")
            else:
                parts.append(f"{k} = {v}")
        lhs = ", ".join(f"{t} {n}" for t, n in outs)
        self.body.append(f"{lhs} = {op}({', '.join(parts)})[name = {self.s(outs[0][1] if outs else op)}];")

    def output(self, name, a, dt=None):
        self.outputs.append((name, np.asarray(a), dt))

    def output_label(self, name, label):
        """A class label (string or integer), not an array."""
        self.outputs.append((name, np.zeros(0), ("int64" if isinstance(label, int) else "string", str(label), [])))

    def output_dict(self, name, d):
        """A dictionary from class (string or integer) to probability."""
        integer = isinstance(next(iter(d)), int)
        self.outputs.append((name, np.array(list(d.values()), np.float64),
                             ("dictionary<int64>" if integer else "dictionary<string>", "", [str(k) for k in d])))

    def program(self):
        sig = ", ".join(f"{d or mil_type(a)} {n}" for n, a, d in self.inputs)
        body = "\n".join("    " + b for b in self.body)
        outs = ", ".join(n for n, _, _ in self.outputs)
        version = "1.0" if self.old else "1.3"
        attrs = '' if self.old else '[buildInfo = dict<string, string>({{"coremlc-version", "3304.6.2"}})]\n'
        return f"program({version})\n{attrs}{{\n  func main<{self.opset}>({sig}) {{\n{body}\n  }} -> ({outs});\n}}\n"


def t(a, dt=None):
    return mil_type(np.asarray(a), dt)


def f32(*shape, lo=-2.0, hi=2.0):
    return rng.uniform(lo, hi, size=shape).astype(np.float32)


def new(name, tol=1e-5, opset="ios18"):
    c = Case(name, tol)
    c.opset = opset
    cases.append(c)
    return c


# ---------- element-wise ----------
x = f32(2, 3)
y = f32(3)
for op, fn in [("add", np.add), ("sub", np.subtract), ("mul", np.multiply), ("real_div", np.divide),
               ("maximum", np.maximum), ("minimum", np.minimum)]:
    c = new(op)
    c.input("x", x); c.input("y", y)
    r = fn(x, y).astype(np.float32)
    c.op([(t(r), "z")], op, x="x", y="y")
    c.output("z", r)

c = new("pow")
xp = f32(2, 3, lo=0.1, hi=3.0)
c.input("x", xp); k = c.const(np.float32(1.5), "fp32")
r = np.power(xp, np.float32(1.5)); c.op([(t(r), "z")], "pow", x="x", y=k); c.output("z", r, )

c = new("floor_div_mod_int")
xi = rng.integers(-20, 20, size=(2, 4)).astype(np.int32)
yi = np.array([3, -4, 5, 7], dtype=np.int32)
c.input("x", xi); c.input("y", yi)
c.op([(t(xi), "q")], "floor_div", x="x", y="y"); c.output("q", np.floor_divide(xi, yi))
c.op([(t(xi), "m")], "mod", x="x", y="y"); c.output("m", np.mod(xi, yi))
c.op([(t(xi), "s")], "add", x="x", y="y"); c.output("s", xi + yi)

c = new("int_exact_large")
big = np.array([16777217, -16777219, 2000000001], dtype=np.int32)
c.input("x", big); one = c.const(np.array([1, 2, -1], dtype=np.int32))
c.op([(t(big), "z")], "add", x="x", y=one); c.output("z", big + np.array([1, 2, -1], dtype=np.int32))

c = new("comparisons_logic_select")
a = np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32); b = np.array([3, 2, 1], dtype=np.float32)
c.input("a", a); c.input("b", b)
for op, fn in [("equal", np.equal), ("not_equal", np.not_equal), ("less", np.less), ("less_equal", np.less_equal),
               ("greater", np.greater), ("greater_equal", np.greater_equal)]:
    c.op([(t(a, "bool"), op + "_r")], op, x="a", y="b")
c.op([(t(a, "bool"), "and_r")], "logical_and", x="less_r", y="not_equal_r")
c.op([(t(a, "bool"), "or_r")], "logical_or", x="less_r", y="equal_r")
c.op([(t(a, "bool"), "xor_r")], "logical_xor", x="less_r", y="greater_equal_r")
c.op([(t(a, "bool"), "not_r")], "logical_not", x="less_r")
c.op([(t(a), "sel")], "select", cond="greater_r", a="a", b="b")
c.op([(t(a, "int32"), "less_i")], "cast", x="less_r", dtype=c.const("int32"))
c.output("less_i", (a < b).astype(np.int32))
for name, v in [("equal_r", a == b), ("and_r", (a < b) & (a != b)), ("or_r", (a < b) | (a == b)),
                ("xor_r", (a < b) ^ (a >= b)), ("not_r", ~(a < b))]:
    c.output(name, v.astype(np.int32))
c.output("sel", np.where(a > b, a, b))

xu = f32(2, 5)
xpos = f32(2, 5, lo=0.1, hi=3.0)
xunit = f32(2, 5, lo=-0.9, hi=0.9)
erf = np.vectorize(math.erf)
sig = lambda v: 1 / (1 + np.exp(-v))
acts_hard_sigmoid = lambda v: np.clip(0.2 * v + 0.5, 0, 1)
unary = [
    ("abs", xu, np.abs), ("acos", xunit, np.arccos), ("asin", xunit, np.arcsin), ("atan", xu, np.arctan),
    ("atanh", xunit, np.arctanh), ("ceil", xu, np.ceil), ("cos", xu, np.cos), ("cosh", xu, np.cosh),
    ("erf", xu, erf), ("exp", xu, np.exp), ("exp2", xu, np.exp2), ("floor", xu, np.floor), ("round", xu * 3, np.round),
    ("sin", xu, np.sin), ("sinh", xu, np.sinh), ("sqrt", xpos, np.sqrt), ("tan", xunit, np.tan), ("tanh", xu, np.tanh),
    ("relu", xu, lambda v: np.maximum(v, 0)), ("relu6", xu * 5, lambda v: np.clip(v, 0, 6)), ("sigmoid", xu, sig),
    ("silu", xu, lambda v: v * sig(v)), ("softplus", xu, lambda v: np.log1p(np.exp(v))),
    ("softsign", xu, lambda v: v / (1 + np.abs(v))), ("square", xu, np.square), ("sign", xu, np.sign),
]
c = new("unary")
for i, (op, v, fn) in enumerate(unary):
    c.input("x" + str(i), v)
    c.op([(t(v), op + "_r")], op, x="x" + str(i))
    c.output(op + "_r", fn(v.astype(np.float64)).astype(np.float32))
c.tol = 2e-5

c = new("unary_with_parameters")
c.input("x", xu); c.input("p", xpos)
eps = c.const(np.float32(1e-3), "fp32")
c.op([(t(xpos), "log_r")], "log", x="p", epsilon=eps); c.output("log_r", np.log(xpos + np.float32(1e-3)))
c.op([(t(xpos), "rsqrt_r")], "rsqrt", x="p", epsilon=eps); c.output("rsqrt_r", 1 / np.sqrt(xpos + np.float32(1e-3)))
c.op([(t(xpos), "inverse_r")], "inverse", x="p", epsilon=eps); c.output("inverse_r", 1 / (xpos + np.float32(1e-3)))
al, be = c.const(np.float32(-0.5), "fp32"), c.const(np.float32(0.75), "fp32")
for op, fn in [("clip", lambda v: np.clip(v, -0.5, 0.75)), ("threshold", lambda v: np.maximum(v, -0.5)),
               ("elu", lambda v: np.where(v > 0, v, -0.5 * (np.exp(v) - 1))),
               ("leaky_relu", lambda v: np.where(v > 0, v, -0.5 * v)),
               ("hard_sigmoid", lambda v: np.clip(-0.5 * v + 0.75, 0, 1)),
               ("sigmoid_hard", lambda v: np.clip(-0.5 * v + 0.75, 0, 1)),
               ("linear_activation", lambda v: -0.5 * v + 0.75),
               ("scaled_tanh", lambda v: -0.5 * np.tanh(0.75 * v)),
               ("clamped_relu", lambda v: np.minimum(np.where(v > 0, v, -0.5 * v), 0.75)),
               ("thresholded_relu", lambda v: np.where(v > -0.5, v, 0))]:
    c.op([(t(xu), op + "_r")], op, x="x", alpha=al, beta=be)
    c.output(op + "_r", fn(xu.astype(np.float64)).astype(np.float32))
for mode, fn in [("EXACT", lambda v: 0.5 * v * (1 + erf(v / math.sqrt(2)))),
                 ("TANH_APPROXIMATION", lambda v: 0.5 * v * (1 + np.tanh(math.sqrt(2 / math.pi) * (v + 0.044715 * v ** 3)))),
                 ("SIGMOID_APPROXIMATION", lambda v: v * sig(1.702 * v))]:
    c.op([(t(xu), "gelu_" + mode)], "gelu", x="x", mode=c.const(mode))
    c.output("gelu_" + mode, fn(xu.astype(np.float64)).astype(np.float32))
xc = f32(1, 3, 4)
c.input("xc", xc)
alpha = np.array([0.1, 0.2, 0.3], dtype=np.float32)
c.op([(t(xc), "prelu_r")], "prelu", x="xc", alpha=c.const(alpha))
c.output("prelu_r", np.where(xc > 0, xc, alpha[None, :, None] * xc))
c.tol = 3e-5

c = new("cast_types")
v = np.array([-2.7, -0.5, 0.4, 3.9, 70000.0], dtype=np.float32)
c.input("x", v)
c.op([(t(v, "int32"), "i")], "cast", x="x", dtype=c.const("int32")); c.output("i", np.trunc(v).astype(np.int32))
c.op([(t(v, "fp16"), "h")], "cast", x="x", dtype=c.const("fp16"))
c.op([(t(v), "h32")], "cast", x="h", dtype=c.const("fp32")); c.output("h32", v.astype(np.float16).astype(np.float32))
c.op([(t(v, "bool"), "bl")], "cast", x="x", dtype=c.const("bool"))
c.op([(t(v, "int32"), "bi")], "cast", x="bl", dtype=c.const("int32")); c.output("bi", (v != 0).astype(np.int32))

# ---------- reductions, softmax, norms ----------
xr = f32(2, 3, 4)
c = new("reductions")
c.input("x", xr)
ax = c.const(np.array([1], dtype=np.int32)); ax2 = c.const(np.array([0, 2], dtype=np.int32))
kt, kf = c.const(True), c.const(False)
for op, fn in [("reduce_sum", np.sum), ("reduce_mean", np.mean), ("reduce_max", np.max), ("reduce_min", np.min),
               ("reduce_prod", np.prod), ("reduce_l1_norm", lambda v, axis, keepdims: np.sum(np.abs(v), axis=axis, keepdims=keepdims)),
               ("reduce_l2_norm", lambda v, axis, keepdims: np.sqrt(np.sum(v * v, axis=axis, keepdims=keepdims))),
               ("reduce_sum_square", lambda v, axis, keepdims: np.sum(v * v, axis=axis, keepdims=keepdims)),
               ("reduce_log_sum_exp", lambda v, axis, keepdims: np.log(np.sum(np.exp(v), axis=axis, keepdims=keepdims)))]:
    r1 = fn(xr, axis=(1,), keepdims=True).astype(np.float32)
    r2 = fn(xr, axis=(0, 2), keepdims=False).astype(np.float32)
    c.op([(t(r1), op + "_k")], op, x="x", axes=ax, keep_dims=kt); c.output(op + "_k", r1)
    c.op([(t(r2), op + "_n")], op, x="x", axes=ax2, keep_dims=kf); c.output(op + "_n", r2)
rp = np.abs(xr) + 0.1
c.input("p", rp)
c.op([(t(np.zeros((2, 4))), "rls")], "reduce_log_sum", x="p", axes=ax); c.output("rls", np.log(np.sum(rp, axis=1)))
c.op([(t(np.zeros((2, 3)), "int32"), "amax")], "reduce_argmax", x="x", axis=c.const(-1)); c.output("amax", np.argmax(xr, axis=-1).astype(np.int32))
c.op([(t(np.zeros((2, 1, 4)), "int32"), "amin")], "reduce_argmin", x="x", axis=c.const(1), keep_dims=kt)
c.output("amin", np.argmin(xr, axis=1, keepdims=True).astype(np.int32))
c.op([(t(xr), "sm")], "softmax", x="x", axis=c.const(1))
e = np.exp(xr - xr.max(axis=1, keepdims=True)); c.output("sm", e / e.sum(axis=1, keepdims=True))
c.tol = 2e-5

c = new("normalisation")
xn = f32(2, 3, 5)
c.input("x", xn)
g, bb = f32(5), f32(5)
c.op([(t(xn), "ln")], "layer_norm", x="x", axes=c.const(np.array([-1], dtype=np.int32)), gamma=c.const(g), beta=c.const(bb),
     epsilon=c.const(np.float32(1e-5), "fp32"))
m = xn.mean(-1, keepdims=True); vv = xn.var(-1, keepdims=True)
c.output("ln", (xn - m) / np.sqrt(vv + 1e-5) * g + bb)
c.op([(t(xn), "ln2")], "layer_norm", x="x", axes=c.const(np.array([1, 2], dtype=np.int32)))
m2 = xn.mean((1, 2), keepdims=True); v2 = xn.var((1, 2), keepdims=True)
c.output("ln2", (xn - m2) / np.sqrt(v2 + 1e-5))
mean, var, gam, bet = f32(3), f32(3, lo=0.5, hi=2), f32(3), f32(3)
c.op([(t(xn), "bn")], "batch_norm", x="x", mean=c.const(mean), variance=c.const(var), gamma=c.const(gam), beta=c.const(bet),
     epsilon=c.const(np.float32(1e-3), "fp32"))
c.output("bn", (xn - mean[None, :, None]) / np.sqrt(var[None, :, None] + 1e-3) * gam[None, :, None] + bet[None, :, None])
c.op([(t(xn), "inn")], "instance_norm", x="x", gamma=c.const(gam), beta=c.const(bet), epsilon=c.const(np.float32(1e-5), "fp32"))
mi = xn.mean(-1, keepdims=True); vi = xn.var(-1, keepdims=True)
c.output("inn", (xn - mi) / np.sqrt(vi + 1e-5) * gam[None, :, None] + bet[None, :, None])
c.tol = 5e-5

c = new("topk_cumsum")
xt = np.array([[3, 1, 4, 1, 5, 9, 2, 6], [2, 7, 1, 8, 2, 8, 1, 8]], dtype=np.float32)
c.input("x", xt)
c.op([(t(np.zeros((2, 3))), "tv"), (t(np.zeros((2, 3)), "int32"), "ti")], "topk", x="x", k=c.const(3), axis=c.const(-1))
order = np.argsort(-xt, axis=-1, kind="stable")[:, :3]
c.output("tv", np.take_along_axis(xt, order, -1)); c.output("ti", order.astype(np.int32))
c.op([(t(np.zeros((2, 2))), "av"), (t(np.zeros((2, 2)), "int32"), "ai")], "topk", x="x", k=c.const(2), ascending=c.const(True))
order = np.argsort(xt, axis=-1, kind="stable")[:, :2]
c.output("av", np.take_along_axis(xt, order, -1)); c.output("ai", order.astype(np.int32))
c.op([(t(xt), "cs")], "cumsum", x="x", axis=c.const(1)); c.output("cs", np.cumsum(xt, axis=1))
c.op([(t(xt), "cse")], "cumsum", x="x", axis=c.const(1), exclusive=c.const(True), reverse=c.const(True))
c.output("cse", np.flip(np.cumsum(np.flip(xt, 1), axis=1), 1) - xt)

# ---------- linear algebra ----------
c = new("linear_matmul", 1e-4)
xl = f32(2, 3, 4); W = f32(5, 4); bias = f32(5)
c.input("x", xl)
c.op([(t(np.zeros((2, 3, 5))), "lin")], "linear", x="x", weight=c.const(W), bias=c.const(bias))
c.output("lin", xl @ W.T + bias)
B = f32(2, 1, 4, 6)
c.input("b", B)
r = np.matmul(xl, B); c.op([(t(r), "mm")], "matmul", x="x", y="b"); c.output("mm", r)
C = f32(6, 3)
c.input("c", C)
r = np.matmul(xl.transpose(0, 2, 1), C.T)
c.op([(t(r), "mmt")], "matmul", x="x", y="c", transpose_x=c.const(True), transpose_y=c.const(True)); c.output("mmt", r)
v4 = f32(4)
c.input("v", v4)
c.op([(t(np.zeros((2, 3))), "mv")], "matmul", x="x", y="v"); c.output("mv", xl @ v4)


def conv_ref(x, w, b, stride, pad, dil, groups):
    # x [N, C, *S], w [O, C/g, *K], pad [(lo, hi)...]
    sp = x.ndim - 2
    x = np.pad(x, [(0, 0), (0, 0)] + list(pad))
    N, C = x.shape[:2]; O = w.shape[0]; K = w.shape[2:]
    out_sz = [(x.shape[2 + i] - dil[i] * (K[i] - 1) - 1) // stride[i] + 1 for i in range(sp)]
    y = np.zeros([N, O] + out_sz)
    cg, og = C // groups, O // groups
    for idx in np.ndindex(*out_sz):
        for o in range(O):
            g = o // og
            acc = np.zeros(N)
            for kidx in np.ndindex(*K):
                pos = [idx[i] * stride[i] + kidx[i] * dil[i] for i in range(sp)]
                acc += (x[(slice(None), slice(g * cg, (g + 1) * cg)) + tuple(pos)] * w[(o, slice(None)) + kidx]).sum(axis=1)
            y[(slice(None), o) + idx] = acc + (b[o] if b is not None else 0)
    return y.astype(np.float32)


c = new("conv", 1e-4)
x1 = f32(2, 4, 11)
c.input("x", x1)
w1 = f32(6, 2, 3); b1 = f32(6)
r = conv_ref(x1, w1, b1, [2], [(1, 2)], [2], 2)
c.op([(t(r), "c1")], "conv", x="x", weight=c.const(w1), bias=c.const(b1), strides=c.const(np.array([2], dtype=np.int32)),
     pad_type=c.const("custom"), pad=c.const(np.array([1, 2], dtype=np.int32)), dilations=c.const(np.array([2], dtype=np.int32)),
     groups=c.const(2))
c.output("c1", r)
w2 = f32(4, 1, 5)
r = conv_ref(x1, w2, None, [1], [(2, 2)], [1], 4)
c.op([(t(r), "dw")], "conv", x="x", weight=c.const(w2), pad_type=c.const("same"), groups=c.const(4))
c.output("dw", r)
w3 = f32(3, 4, 4)
r = conv_ref(x1, w3, None, [3], [(0, 0)], [1], 1)
c.op([(t(r), "cv")], "conv", x="x", weight=c.const(w3), pad_type=c.const("valid"), strides=c.const(np.array([3], dtype=np.int32)))
c.output("cv", r)
x2 = f32(1, 3, 7, 6)
c.input("x2", x2)
w4 = f32(4, 3, 3, 2); b4 = f32(4)
r = conv_ref(x2, w4, b4, [2, 1], [(1, 1), (0, 1)], [1, 2], 1)
c.op([(t(r), "c2")], "conv", x="x2", weight=c.const(w4), bias=c.const(b4), strides=c.const(np.array([2, 1], dtype=np.int32)),
     pad_type=c.const("custom"), pad=c.const(np.array([1, 1, 0, 1], dtype=np.int32)), dilations=c.const(np.array([1, 2], dtype=np.int32)))
c.output("c2", r)
# 'same' with an odd total: the extra row goes after ('same') or before ('same_lower').
w5 = f32(2, 3, 2, 2)
r = conv_ref(x2, w5, None, [1, 1], [(0, 1), (0, 1)], [1, 1], 1)
c.op([(t(r), "cs")], "conv", x="x2", weight=c.const(w5), pad_type=c.const("same")); c.output("cs", r)
r = conv_ref(x2, w5, None, [1, 1], [(1, 0), (1, 0)], [1, 1], 1)
c.op([(t(r), "csl")], "conv", x="x2", weight=c.const(w5), pad_type=c.const("same_lower")); c.output("csl", r)


def conv_transpose_ref(x, w, b, stride, pad, dil, groups):
    sp = x.ndim - 2
    N, C = x.shape[:2]; og = w.shape[1]; O = og * groups; K = w.shape[2:]
    cg = C // groups
    full = [(x.shape[2 + i] - 1) * stride[i] + dil[i] * (K[i] - 1) + 1 for i in range(sp)]
    y = np.zeros([N, O] + full)
    for n in range(N):
        for ci in range(C):
            g = ci // cg
            for idx in np.ndindex(*x.shape[2:]):
                for kidx in np.ndindex(*K):
                    pos = tuple(idx[i] * stride[i] + kidx[i] * dil[i] for i in range(sp))
                    y[(n, slice(g * og, (g + 1) * og)) + pos] += x[(n, ci) + idx] * w[(ci, slice(None)) + kidx]
    sl = tuple(slice(pad[i][0], full[i] - pad[i][1]) for i in range(sp))
    y = y[(slice(None), slice(None)) + sl]
    if b is not None:
        y += b.reshape([1, O] + [1] * sp)
    return y.astype(np.float32)


c = new("conv_transpose", 1e-4)
xt1 = f32(1, 4, 5)
c.input("x", xt1)
wt = f32(4, 3, 4); bt = f32(6)
r = conv_transpose_ref(xt1, wt, bt, [2], [(1, 1)], [1], 2)
c.op([(t(r), "ct")], "conv_transpose", x="x", weight=c.const(wt), bias=c.const(bt), strides=c.const(np.array([2], dtype=np.int32)),
     pad_type=c.const("custom"), pad=c.const(np.array([1, 1], dtype=np.int32)), groups=c.const(2))
c.output("ct", r)
xt2 = f32(1, 2, 3, 4)
c.input("x2", xt2)
wt2 = f32(2, 3, 3, 2)
r = conv_transpose_ref(xt2, wt2, None, [2, 3], [(0, 0), (0, 0)], [1, 1], 1)
c.op([(t(r), "ct2")], "conv_transpose", x="x2", weight=c.const(wt2), strides=c.const(np.array([2, 3], dtype=np.int32)))
c.output("ct2", r)

c = new("attention", 1e-4)
q, k_, v_ = f32(2, 3, 4, 8), f32(2, 3, 6, 8), f32(2, 3, 6, 5)
c.input("q", q); c.input("k", k_); c.input("v", v_)
def sdpa(q, k, v, mask=None):
    s = q @ np.swapaxes(k, -1, -2) / math.sqrt(q.shape[-1])
    if mask is not None:
        s = np.where(mask, s, -np.inf) if mask.dtype == np.bool_ else s + mask
    s = np.exp(s - s.max(-1, keepdims=True)); s /= s.sum(-1, keepdims=True)
    return (s @ v).astype(np.float32)
c.op([(t(np.zeros((2, 3, 4, 5))), "a0")], "scaled_dot_product_attention", query="q", key="k", value="v")
c.output("a0", sdpa(q, k_, v_))
causal = np.tril(np.ones((4, 6), dtype=np.bool_), 2)
c.op([(t(np.zeros((2, 3, 4, 5))), "a1")], "scaled_dot_product_attention", query="q", key="k", value="v", attn_mask=c.const(causal))
c.output("a1", sdpa(q, k_, v_, causal))
fm = f32(4, 6)
c.input("m", fm)
c.op([(t(np.zeros((2, 3, 4, 5))), "a2")], "scaled_dot_product_attention", query="q", key="k", value="v", attn_mask="m")
c.output("a2", sdpa(q, k_, v_, fm))

# ---------- recurrent ----------
def lstm_ref(x, h0, c0, wih, whh, b, reverse=False):
    T = x.shape[0]; H = whh.shape[1]
    h, cc = h0.copy(), c0.copy(); ys = [None] * T
    for s in range(T):
        tt = T - 1 - s if reverse else s
        g = x[tt] @ wih.T + h @ whh.T + b
        i, f, o, z = sig(g[:, :H]), sig(g[:, H:2 * H]), sig(g[:, 2 * H:3 * H]), np.tanh(g[:, 3 * H:])
        cc = f * cc + i * z; h = o * np.tanh(cc); ys[tt] = h
    return np.stack(ys), h, cc


c = new("lstm", 1e-4)
T, Bn, I, H = 5, 2, 3, 4
xs = f32(T, Bn, I)
c.input("x", xs)
h0, c0 = f32(Bn, 2 * H), f32(Bn, 2 * H)
c.input("h0", h0); c.input("c0", c0)
wf, uf, bf = f32(4 * H, I), f32(4 * H, H), f32(4 * H)
wb, ub, bbk = f32(4 * H, I), f32(4 * H, H), f32(4 * H)
yf, hf, cf = lstm_ref(xs, h0[:, :H], c0[:, :H], wf, uf, bf)
yb, hb, cb = lstm_ref(xs, h0[:, H:], c0[:, H:], wb, ub, bbk, reverse=True)
c.op([(t(np.zeros((T, Bn, 2 * H))), "y"), (t(np.zeros((Bn, 2 * H))), "h"), (t(np.zeros((Bn, 2 * H))), "cs")], "lstm",
     x="x", initial_h="h0", initial_c="c0", weight_ih=c.const(wf), weight_hh=c.const(uf), bias=c.const(bf),
     weight_ih_back=c.const(wb), weight_hh_back=c.const(ub), bias_back=c.const(bbk),
     direction=c.const("bidirectional"), output_sequence=c.const(True),
     recurrent_activation=c.const("sigmoid"), cell_activation=c.const("tanh"), activation=c.const("tanh"))
c.output("y", np.concatenate([yf, yb], -1)); c.output("h", np.concatenate([hf, hb], -1)); c.output("cs", np.concatenate([cf, cb], -1))
h1 = c.op([(t(np.zeros((1, Bn, H))), "y1"), (t(np.zeros((Bn, H))), "h1"), (t(np.zeros((Bn, H))), "c1")], "lstm",
          x="x", weight_ih=c.const(wf), weight_hh=c.const(uf), bias=c.const(bf))
yf1, hf1, cf1 = lstm_ref(xs, np.zeros((Bn, H), np.float32), np.zeros((Bn, H), np.float32), wf, uf, bf)
c.output("y1", hf1[None]); c.output("c1", cf1)


def gru_ref(x, h0, wih, whh, b, ib=None, reset_after=False, reverse=False, ra=None, act=np.tanh):
    """The gate blocks of the weights and biases are reset, output, update
    (r, o, z). The reset gate scales the previous state before the
    recurrent product, or with reset_after the product plus its bias; the
    input bias adds to the input products."""
    ra = ra or sig
    T_, H_ = x.shape[0], whh.shape[1]
    ib = np.zeros(3 * H_, np.float32) if ib is None else ib
    Wr, Wo, Wz = wih[:H_], wih[H_:2 * H_], wih[2 * H_:]
    Rr, Ro, Rz = whh[:H_], whh[H_:2 * H_], whh[2 * H_:]
    br, bo, bz = b[:H_], b[H_:2 * H_], b[2 * H_:]
    ir, io, iz = ib[:H_], ib[H_:2 * H_], ib[2 * H_:]
    h = h0.astype(np.float64); ys = []
    for s_ in range(T_):
        xt = x[T_ - 1 - s_ if reverse else s_]
        r = ra(xt @ Wr.T + ir + h @ Rr.T + br)
        z = ra(xt @ Wz.T + iz + h @ Rz.T + bz)
        if reset_after:
            o = act(xt @ Wo.T + io + r * (h @ Ro.T + bo))
        else:
            o = act(xt @ Wo.T + io + (r * h) @ Ro.T + bo)
        h = (1 - z) * o + z * h
        ys.append(h)  # a reverse layer's outputs in the order of its steps
    return np.stack(ys), h


def gru_op(c, y, h, ys, hs, **args):
    c.op([(t(ys), y), (t(hs), h)], "gru", **args)
    c.output(y, ys); c.output(h, hs)


c = new("gru", 1e-4)
c.input("x", xs)
hg = f32(Bn, H); c.input("h0", hg)
gw, gu, gb = f32(3 * H, I), f32(3 * H, H), f32(3 * H)
kw, ku, kb = c.const(gw), c.const(gu), c.const(gb)
yg, hgo = gru_ref(xs, hg, gw, gu, gb)
gru_op(c, "y", "h", yg, hgo, x="x", initial_h="h0", weight_ih=kw, weight_hh=ku, bias=kb, output_sequence=c.const(True))
yg, hgo = gru_ref(xs, hg, gw, gu, gb, reverse=True)
gru_op(c, "yr", "hr", yg, hgo, x="x", initial_h="h0", weight_ih=kw, weight_hh=ku, bias=kb, direction=c.const("reverse"),
       output_sequence=c.const(True))
yg, hgo = gru_ref(xs, np.zeros((Bn, H), np.float32), gw, gu, np.zeros(3 * H, np.float32), reverse=True,
                  ra=acts_hard_sigmoid, act=lambda v: np.maximum(v, 0))
gru_op(c, "y1", "h1", hgo[None], hgo, x="x", weight_ih=kw, weight_hh=ku, direction=c.const("reverse"),
       recurrent_activation=c.const("hard_sigmoid"), activation=c.const("relu"))

# reset_after and input_bias (the later opset's form), both directions. The
# input bias is drawn from a generator of its own so that the cases after
# these keep their inputs.
gib = np.random.default_rng(20261213).uniform(-2.0, 2.0, size=3 * H).astype(np.float32)
ki = c.const(gib)
yg, hgo = gru_ref(xs, hg, gw, gu, gb, ib=gib, reset_after=True)
gru_op(c, "ya", "ha", yg, hgo, x="x", initial_h="h0", weight_ih=kw, weight_hh=ku, bias=kb, input_bias=ki,
       reset_after=c.const(True), output_sequence=c.const(True))
yg, hgo = gru_ref(xs, hg, gw, gu, gb, ib=gib, reset_after=True, reverse=True)
gru_op(c, "yar", "har", yg, hgo, x="x", initial_h="h0", weight_ih=kw, weight_hh=ku, bias=kb, input_bias=ki,
       reset_after=c.const(True), direction=c.const("reverse"), output_sequence=c.const(True))
# The input bias with the reset gate before the product.
yg, hgo = gru_ref(xs, hg, gw, gu, gb, ib=gib)
gru_op(c, "yb", "hb", yg, hgo, x="x", initial_h="h0", weight_ih=kw, weight_hh=ku, bias=kb, input_bias=ki,
       reset_after=c.const(False), output_sequence=c.const(True))

# ---------- shapes and data movement ----------
c = new("shape_ops")
xs6 = np.arange(24, dtype=np.float32).reshape(2, 3, 4) * 0.5
c.input("x", xs6)
r = xs6.reshape(4, 6)
c.op([(t(r), "rs")], "reshape", x="x", shape=c.const(np.array([4, -1], dtype=np.int32))); c.output("rs", r)
r = xs6.transpose(2, 0, 1)
c.op([(t(r), "tr")], "transpose", x="x", perm=c.const(np.array([2, 0, 1], dtype=np.int32))); c.output("tr", r)
r = xs6[:, None, :, :, None]
c.op([(t(r), "ed")], "expand_dims", x="x", axes=c.const(np.array([1, -1], dtype=np.int32))); c.output("ed", r)
c.op([(t(xs6), "sq")], "squeeze", x="ed", axes=c.const(np.array([1, 4], dtype=np.int32))); c.output("sq", xs6)
r = np.concatenate([xs6, xs6 * 2], axis=1)
c.op([(t(xs6), "x2")], "mul", x="x", y=c.const(np.float32(2.0), "fp32"))
c.op([(t(r), "cc")], "concat", values=["x", "x2"], axis=c.const(1)); c.output("cc", r)
r = np.stack([xs6, xs6 * 2], axis=2)
c.op([(t(r), "st")], "stack", values=["x", "x2"], axis=c.const(2)); c.output("st", r)
parts = np.split(xs6, [1, 4], axis=2)
c.op([(t(p), f"sp{i}") for i, p in enumerate(parts)], "split", x="x", split_sizes=c.const(np.array([1, 3, 0], dtype=np.int32)), axis=c.const(-1))
c.output("sp0", parts[0]); c.output("sp1", parts[1])
halves = np.split(xs6, 2, axis=2)
c.op([(t(p), f"h{i}") for i, p in enumerate(halves)], "split", x="x", num_splits=c.const(2), axis=c.const(2))
c.output("h1", halves[1])
r = xs6[1:, ::-2, 1:3]
c.op([(t(r), "sl")], "slice_by_index", x="x", begin=c.const(np.array([1, -1, 1], dtype=np.int32)),
     end=c.const(np.array([2, 0, 3], dtype=np.int32)), stride=c.const(np.array([1, -2, 1], dtype=np.int32)),
     end_mask=c.const(np.array([False, True, False])))
c.output("sl", r)
r = xs6[:, 1, ::3]
c.op([(t(r), "sl2")], "slice_by_index", x="x", begin=c.const(np.array([0, 1, 0], dtype=np.int32)),
     end=c.const(np.array([0, 2, 0], dtype=np.int32)), stride=c.const(np.array([1, 1, 3], dtype=np.int32)),
     begin_mask=c.const(np.array([True, False, True])), end_mask=c.const(np.array([True, False, True])),
     squeeze_mask=c.const(np.array([False, True, False])))
c.output("sl2", r)
r = xs6[0:2, 1:3, 1:]
c.op([(t(r), "ss")], "slice_by_size", x="x", begin=c.const(np.array([0, 1, 1], dtype=np.int32)), size=c.const(np.array([2, 2, -1], dtype=np.int32)))
c.output("ss", r)
idx = np.array([[2, -1], [0, 1]], dtype=np.int32)
r = np.take(xs6, idx, axis=1)
c.op([(t(r), "ga")], "gather", x="x", indices=c.const(idx), axis=c.const(1)); c.output("ga", r)
ia = np.array([[[3, 0, 1, 2]], [[0, 0, 3, 1]]], dtype=np.int32)
r = np.take_along_axis(xs6, ia, axis=2)[:, :1]
ia2 = rng.integers(0, 4, size=(2, 3, 2)).astype(np.int32)
r = np.take_along_axis(xs6, ia2, axis=2)
c.op([(t(r), "gaa")], "gather_along_axis", x="x", indices=c.const(ia2), axis=c.const(2)); c.output("gaa", r)
upd = f32(2, 2, 4)
sc_idx = np.array([2, 0], dtype=np.int32)
r = xs6.copy(); r[:, sc_idx, :] += upd
c.op([(t(r), "sca")], "scatter", data="x", indices=c.const(sc_idx), updates=c.const(upd), axis=c.const(1), mode=c.const("add"))
c.output("sca", r)
sidx = np.array([[[1, 3], [0, 2], [3, 0]], [[0, 2], [1, 2], [2, 3]]], dtype=np.int32)
sup = f32(2, 3, 2)
r = xs6.copy()
np.put_along_axis(r, sidx, sup, axis=2)
c.op([(t(r), "scaa")], "scatter_along_axis", data="x", indices=c.const(sidx), updates=c.const(sup), axis=c.const(2), mode=c.const("update"))
c.output("scaa", r)
for mode, npmode in [("constant", "constant"), ("reflect", "reflect"), ("replicate", "edge")]:
    r = np.pad(xs6, [(0, 0), (1, 2), (2, 1)], mode=npmode, **({"constant_values": 1.5} if mode == "constant" else {}))
    c.op([(t(r), "pad_" + mode)], "pad", x="x", pad=c.const(np.array([1, 2, 2, 1], dtype=np.int32)), mode=c.const(mode),
         constant_val=c.const(np.float32(1.5), "fp32"))
    c.output("pad_" + mode, r)
r = np.tile(xs6, (1, 2, 3))
c.op([(t(r), "ti")], "tile", x="x", reps=c.const(np.array([1, 2, 3], dtype=np.int32))); c.output("ti", r)
r = xs6[:, ::-1, ::-1]
c.op([(t(r), "rv")], "reverse", x="x", axes=c.const(np.array([1, 2], dtype=np.int32))); c.output("rv", r)
r = xs6.reshape(2, 12)
c.op([(t(r), "fl")], "flatten2d", x="x", axis=c.const(1)); c.output("fl", r)
r = np.triu(np.tril(xs6, 1), -0)
r = np.tril(np.triu(xs6, -1), 2)
c.op([(t(xs6), "bp")], "band_part", x="x", lower=c.const(1), upper=c.const(2)); c.output("bp", r)
r = xs6.copy(); r[:, 0:3:2, 1] = np.array([[7, 8], [9, 10]], dtype=np.float32)
c.op([(t(xs6), "su")], "slice_update", x="x", update=c.const(np.array([[[7], [8]], [[9], [10]]], dtype=np.float32)),
     begin=c.const(np.array([0, 0, 1], dtype=np.int32)), end=c.const(np.array([2, 3, 2], dtype=np.int32)),
     stride=c.const(np.array([1, 2, 1], dtype=np.int32)))
c.output("su", r)

c = new("shape_arithmetic")
xv = f32(3, 5)
c.input("x", xv, "tensor<fp32, [3, ?]>")
c.op([("tensor<int32, [2]>", "shp")], "shape", x="x"); c.output("shp", np.array([3, 5], dtype=np.int32))
c.op([("tensor<int32, []>", "n")], "gather", x="shp", indices=c.const(1), axis=c.const(0))
c.op([("tensor<int32, [?]>", "rg")], "range_1d", start=c.const(1), end="n", step=c.const(2)); c.output("rg", np.arange(1, 5, 2, dtype=np.int32))
c.op([("tensor<fp32, [?]>", "rgf")], "range_1d", start=c.const(np.float32(0.5), "fp32"), end=c.const(np.float32(2.0), "fp32"),
     step=c.const(np.float32(0.5), "fp32"))
c.output("rgf", np.arange(0.5, 2.0, 0.5, dtype=np.float32))
c.op([("tensor<fp32, [3, ?]>", "fi")], "fill", shape="shp", value=c.const(np.float32(2.5), "fp32")); c.output("fi", np.full((3, 5), 2.5, np.float32))
oh_idx = np.array([0, 3, 2, 5], dtype=np.int32)
r = np.eye(4, dtype=np.float32)[np.clip(oh_idx, 0, 3)] * 2 - 1
r[3] = -1
c.op([("tensor<fp32, [4, 4]>", "oh")], "one_hot", indices=c.const(oh_idx), one_hot_vector_size=c.const(4),
     on_value=c.const(np.float32(1.0), "fp32"), off_value=c.const(np.float32(-1.0), "fp32"))
c.output("oh", r)
r = np.eye(3, dtype=np.float32)[[2, 0]].T
c.op([("tensor<fp32, [3, 2]>", "oh0")], "one_hot", indices=c.const(np.array([2, 0], dtype=np.int32)), one_hot_vector_size=c.const(3), axis=c.const(0))
c.output("oh0", r)
c.op([("tensor<int32, [3]>", "ri")], "cast", x=c.const(np.array([1.0, 2.0, 3.0], dtype=np.float32)), dtype=c.const("int32"))
c.output("ri", np.array([1, 2, 3], dtype=np.int32))

# Depthwise convolutions (one input channel per group) and a channel
# multiplier, with strides, dilations and uneven padding in 2-D.
c = new("conv_depthwise", 1e-4)
x3 = f32(2, 3, 9, 8)
c.input("x", x3)
w6 = f32(3, 1, 3, 2); b6 = f32(3)
r = conv_ref(x3, w6, b6, [2, 3], [(1, 0), (2, 1)], [1, 2], 3)
c.op([(t(r), "d2")], "conv", x="x", weight=c.const(w6), bias=c.const(b6), strides=c.const(np.array([2, 3], dtype=np.int32)),
     pad_type=c.const("custom"), pad=c.const(np.array([1, 0, 2, 1], dtype=np.int32)), dilations=c.const(np.array([1, 2], dtype=np.int32)),
     groups=c.const(3))
c.output("d2", r)
w7 = f32(6, 1, 2, 3)
r = conv_ref(x3, w7, None, [1, 1], [(0, 1), (1, 1)], [1, 1], 3)
c.op([(t(r), "dm")], "conv", x="x", weight=c.const(w7), pad_type=c.const("same"), groups=c.const(3))
c.output("dm", r)
x4 = f32(1, 4, 13)
c.input("x1", x4)
w8 = f32(4, 1, 5); b8 = f32(4)
r = conv_ref(x4, w8, b8, [2], [(3, 4)], [2], 4)
c.op([(t(r), "d1")], "conv", x="x1", weight=c.const(w8), bias=c.const(b8), strides=c.const(np.array([2], dtype=np.int32)),
     pad_type=c.const("custom"), pad=c.const(np.array([3, 4], dtype=np.int32)), dilations=c.const(np.array([2], dtype=np.int32)),
     groups=c.const(4))
c.output("d1", r)

# Families kept in files of their own; they use the helpers above.
for family in ("mil_reference_spatial.py", "mil_reference_cases_ops.py"):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), family)
    exec(compile(open(path).read(), path, "exec"))

# ---------- NaN in windows and reductions ----------
# A NaN anywhere among the values a maximum or minimum reads gives NaN, as
# NumPy's max and min do; argmax and argmin give the first NaN's index.
# Kept last so that the cases above keep their spelling.
c = new("nan_windows_and_reductions")
nan, inf = np.nan, np.inf
# Windows of three: a NaN first, inside, last, only NaN, then none.
row = np.array([[[nan, 1, 2, 3, nan, 4, 5, 6, nan, nan, nan, nan, -1, 4, inf, 0, 5, -inf, 6, 7, 8]]], np.float32)
c.input("x", row)
for kind in ("max_pool", "avg_pool", "l2_pool"):
    pool_op(c, kind, "x", row, [3], [3], "valid", out=kind + "_3")
    pool_op(c, kind, "x", row, [2], [1], "same", exclude=True if kind == "avg_pool" else None, out=kind + "_2")
assert np.array_equal(pool_ref(row, "max_pool", [3], [3], "valid"), [[[nan, nan, nan, nan, inf, 5, 8]]], equal_nan=True)
plane = np.arange(20, dtype=np.float32).reshape(1, 1, 4, 5)
plane[0, 0, 0, 0] = plane[0, 0, 2, 3] = plane[0, 0, 3, 4] = nan
c.input("p", plane)
pool_op(c, "max_pool", "p", plane, [2, 2], [1, 2], "custom", [0, 1, 1, 0], ceil=True, out="max_pool_2d")
# Planes longer than one step of the kernel's NaN scan: none, one early,
# one past the first step and one in the tail.
long = f32(1, 3, 70)
long[0, 1, 5] = long[0, 2, 50] = long[0, 2, 66] = nan
c.input("l", long)
pool_op(c, "max_pool", "l", long, [4], [3], "valid", out="max_pool_planes")
# Each row holds its NaN somewhere else: first, inside, last, twice after
# the infinities, none.
grid = np.array([[nan, 1, 5, -2], [1, nan, 5, -2], [1, 5, -2, nan], [-inf, inf, nan, nan], [1, 5, 5, -2]], np.float32)
c.input("g", grid)
for op, fn in (("reduce_max", np.max), ("reduce_min", np.min),
               ("reduce_log_sum_exp", lambda v, axis: np.log(np.sum(np.exp(v.astype(np.float64)), axis=axis)))):
    c.op([(t(fn(grid, axis=1)), op + "_rows")], op, x="g", axes=c.const(np.array([1], dtype=np.int32)))
    c.output(op + "_rows", fn(grid, axis=1))
    c.op([(t(fn(grid, axis=0)), op + "_cols")], op, x="g", axes=c.const(np.array([0], dtype=np.int32)))
    c.output(op + "_cols", fn(grid, axis=0))
for op, fn in (("reduce_argmax", np.argmax), ("reduce_argmin", np.argmin)):
    for axis in (0, 1):
        r = fn(grid, axis=axis).astype(np.int32)
        c.op([(t(r), f"{op}_{axis}")], op, x="g", axis=c.const(axis)); c.output(f"{op}_{axis}", r)
assert np.array_equal(np.argmax(grid, axis=1), [0, 1, 3, 2, 1]) and np.array_equal(np.argmin(grid, axis=1), [0, 1, 3, 2, 3])

# topk over rows with NaN: NaN ranks after every number either way (as a sort
# by NumPy puts it last), and a row of many NaN gives a well-defined order.
c = new("topk_nan")
xt = np.array([[3, np.nan, 4, 1, np.nan, 9, 2, 6], [np.nan] * 7 + [1], [2, 7, 1, 8, 2, 8, 1, 8]], dtype=np.float32)
c.input("x", xt)
for name, k, asc in (("d", 8, False), ("a", 5, True)):
    order = np.argsort(xt if asc else -xt, axis=-1, kind="stable")[:, :k]
    c.op([(t(np.zeros((3, k))), name + "v"), (t(np.zeros((3, k)), "int32"), name + "i")], "topk", x="x", k=c.const(k),
         ascending=c.const(asc))
    c.output(name + "v", np.take_along_axis(xt, order, -1)); c.output(name + "i", order.astype(np.int32))


def cpp_float(v):
    if np.isnan(v):
        return "NAN"
    if np.isinf(v):
        return "INFINITY" if v > 0 else "-INFINITY"
    return "%.17g" % float(v)


def cpp_floats(a):
    return "{" + ", ".join(cpp_float(v) for v in np.asarray(a, dtype=np.float64).reshape(-1)) + "}"


def cpp_shape(a):
    return "{" + ", ".join(str(d) for d in np.asarray(a).shape) + "}"


out = ["// Generated by mil_reference_cases.py (NumPy references); do not edit.", ""]
for cs in cases:
    prog = cs.program().replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n\"\n    \"")
    ins = []
    for n, a, _ in cs.inputs:
        kind = "ArrayDataType::int32" if a.dtype == np.int32 else "ArrayDataType::float32"
        ins.append(f'{{"{n}", {kind}, {cpp_shape(a)}, {cpp_floats(a)}}}')
    outs = []
    for n, a, dt in cs.outputs:
        if isinstance(dt, tuple):  # a label or a dictionary
            kind, text, keys = dt
            keys = "{" + ", ".join(f'"{k}"' for k in keys) + "}"
            outs.append(f'{{"{n}", {{}}, {cpp_floats(a)}, "{kind}", "{text}", {keys}}}')
        else:
            outs.append(f'{{"{n}", {cpp_shape(a)}, {cpp_floats(a)}}}')
    out.append(f'{{"{cs.name}", {cs.tol}f,\n    "{prog}",\n    {{{", ".join(ins)}}},\n    {{{", ".join(outs)}}}}},')
open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "MilReferenceCases.inc"), "w").write("\n".join(out) + "\n")
print(len(cases), "cases")
