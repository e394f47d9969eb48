# Cases of control flow, lists, quantisation, index operations, einsum,
# sorting and selection, random values and recurrent layers. Run by
# mil_reference_cases.py (which defines Case, new, t, f32, rng and sig).


def sub(c, fn):
    """The statements fn() adds to c, taken out of its body (for blocks)."""
    saved = c.body
    c.body = []
    fn()
    lines, c.body = c.body, saved
    return lines


def with_blocks(c, outs, op, args, blocks):
    """An operation with nested blocks: (label, [(type, name)], lines, [outputs])."""
    line = sub(c, lambda: c.op(outs, op, **args))[0]
    c.body.append(line[:-1])  # no ';' after the operation: its blocks follow
    for label, inputs, lines, results in blocks:
        c.body.append(f"    {label}({', '.join(f'{ty} {n}' for ty, n in inputs)}) {{")
        c.body.extend("        " + l for l in lines)
        c.body.append(f"    }} -> ({', '.join(results)});")


# ---------- control flow ----------
F1 = "tensor<fp32, [1]>"
B1 = "tensor<bool, [1]>"

c = new("while_loop_power_and_nested_loops")
c.input("a", np.array([2.0], np.float32)); c.input("b", np.array([4.0], np.float32))
one = c.const(np.array([1.0], np.float32)); zero = c.const(np.array([0.0], np.float32))
with_blocks(c, [(F1, "r"), (F1, "k")], "while_loop", {"loop_vars": [one, zero]}, [
    ("loop_cond", [(F1, "r_x0"), (F1, "k_x0")], sub(c, lambda: c.op([(B1, "go")], "less", x="k_x0", y="b")), ["go"]),
    ("loop_body", [(F1, "r_x1"), (F1, "k_x1")],
     sub(c, lambda: (c.op([(F1, "r1")], "mul", x="r_x1", y="a"), c.op([(F1, "k1")], "add", x="k_x1", y=one))), ["r1", "k1"]),
])
c.output("r", np.array([16.0], np.float32)); c.output("k", np.array([4.0], np.float32))
# Nested: for i < b: for j < i: s += i * j (an outer value read in both loops).
def inner_loop():
    with_blocks(c, [(F1, "s2"), (F1, "j2")], "while_loop", {"loop_vars": ["s_x1", zero]}, [
        ("inner_cond", [(F1, "s_y0"), (F1, "j_y0")], sub(c, lambda: c.op([(B1, "go_in")], "less", x="j_y0", y="i_x1")), ["go_in"]),
        ("inner_body", [(F1, "s_y1"), (F1, "j_y1")],
         sub(c, lambda: (c.op([(F1, "ij")], "mul", x="i_x1", y="j_y1"), c.op([(F1, "s3")], "add", x="s_y1", y="ij"),
                         c.op([(F1, "j3")], "add", x="j_y1", y=one))), ["s3", "j3"]),
    ])
    c.op([(F1, "i2")], "add", x="i_x1", y=one)
with_blocks(c, [(F1, "s"), (F1, "i")], "while_loop", {"loop_vars": [zero, zero]}, [
    ("outer_cond", [(F1, "s_x0"), (F1, "i_x0")], sub(c, lambda: c.op([(B1, "go_out")], "less", x="i_x0", y="b")), ["go_out"]),
    ("outer_body", [(F1, "s_x1"), (F1, "i_x1")], sub(c, inner_loop), ["s2", "i2"]),
])
c.output("s", np.array([sum(i * j for i in range(4) for j in range(i))], np.float32))
# No iteration at all: the loop variables come back unchanged.
with_blocks(c, [(F1, "z0")], "while_loop", {"loop_vars": ["a"]}, [
    ("never", [(F1, "z_x0")], sub(c, lambda: c.op([(B1, "no")], "greater", x="z_x0", y="b")), ["no"]),
    ("body", [(F1, "z_x1")], sub(c, lambda: c.op([(F1, "z1")], "mul", x="z_x1", y="a")), ["z1"]),
])
c.output("z0", np.array([2.0], np.float32))

c = new("cond_branches")
bv = np.array([2.0], np.float32)
c.input("b", bv); c.input("p", np.array([1.0], np.float32))
one = c.const(np.array([1.0], np.float32)); two = c.const(np.array([2.0], np.float32))
c.op([("tensor<bool, []>", "pf")], "greater", x=c.const(np.float32(0.0), "fp32"), y=c.const(np.float32(1.0), "fp32"))
c.op([(B1, "pt")], "greater", x="p", y=c.const(np.array([0.5], np.float32)))
for pred, names in [("pf", ("y0", "y1")), ("pt", ("u0", "u1"))]:
    with_blocks(c, [(F1, names[0]), (F1, names[1])], "cond", {"pred": pred}, [
        ("true_branch", [], sub(c, lambda n=names: (c.op([(F1, n[0] + "t")], "add", x="b", y=one),
                                                     c.op([(F1, n[1] + "t")], "mul", x="b", y=two))), [names[0] + "t", names[1] + "t"]),
        ("false_branch", [], sub(c, lambda n=names: (c.op([(F1, n[0] + "f")], "sub", x="b", y=one),
                                                      c.op([(F1, n[1] + "f")], "mul", x="b", y=c.const(np.array([-2.0], np.float32))))),
         [names[0] + "f", names[1] + "f"]),
    ])
c.output("y0", bv - 1); c.output("y1", -2 * bv); c.output("u0", bv + 1); c.output("u1", 2 * bv)
# A branch that is itself a cond, and one giving an outer value unchanged.
with_blocks(c, [(F1, "w")], "cond", {"pred": "pt"}, [
    ("outer_true", [], sub(c, lambda: with_blocks(c, [(F1, "wi")], "cond", {"pred": "pf"}, [
        ("inner_true", [], [], [one]),
        ("inner_false", [], sub(c, lambda: c.op([(F1, "w3")], "mul", x="b", y=c.const(np.array([3.0], np.float32)))), ["w3"]),
    ])), ["wi"]),
    ("outer_false", [], [], ["b"]),
])
c.output("w", 3 * bv)

# ---------- lists ----------
L2 = "list<tensor<fp32, [2]>, ?>"
T2 = "tensor<fp32, [2]>"
c = new("lists")
c.input("a", np.array([1.0, 3.0], np.float32)); c.input("b", np.array([2.0, 4.0], np.float32))
c.op([(L2, "l0")], "make_list", init_length=c.const(2), dynamic_length=c.const(True), elem_shape=[c.const(2)],
     dtype=c.const("fp32"))
c.op([(T2, "r0")], "list_read", ls="l0", index=c.const(0)); c.output("r0", np.zeros(2, np.float32))
c.op([(L2, "l1")], "list_write", ls="l0", index=c.const(0), value="a")
c.op([(L2, "l2")], "list_write", ls="l1", index=c.const(4), value="b")
c.op([("tensor<int32, []>", "n2")], "list_length", ls="l2"); c.output("n2", np.array(5, np.int32))
c.op([(L2, "l3")], "list_scatter", ls="l2", indices=c.const(np.array([2, 1], np.int32)),
     value=c.const(np.array([[-1, -2], [-4, -5]], np.float32)))
c.op([(T2, "r1")], "list_read", ls="l3", index=c.const(0)); c.output("r1", np.array([1, 3], np.float32))
c.op([("tensor<fp32, [3, 2]>", "g")], "list_gather", ls="l3", indices=c.const(np.array([4, 2, 3], np.int32)))
c.output("g", np.array([[2, 4], [-1, -2], [0, 0]], np.float32))
# The first list is a value of its own: the writes left it as it was.
c.op([("tensor<int32, []>", "n0")], "list_length", ls="l0"); c.output("n0", np.array(2, np.int32))
# A list as a loop variable: write update * i at index i for i < 3, into a
# list of an element shape fixed by the first write.
c.op([("list<tensor<fp32, [?]>, ?>", "lv")], "make_list", init_length=c.const(1), elem_shape=[c.const("d0")])
upd = np.array([1.0, 2.0], np.float32)
c.input("u", upd)
F0 = "tensor<fp32, []>"
with_blocks(c, [("list<tensor<fp32, [?]>, ?>", "lf"), (F0, "kf")], "while_loop",
            {"loop_vars": ["lv", c.const(np.float32(0.0), "fp32")]}, [
    ("cond", [("list<tensor<fp32, [?]>, ?>", "l_c"), (F0, "k_c")],
     sub(c, lambda: c.op([("tensor<bool, []>", "more")], "less", x="k_c", y=c.const(np.float32(3.0), "fp32"))), ["more"]),
    ("body", [("list<tensor<fp32, [?]>, ?>", "l_b"), (F0, "k_b")],
     sub(c, lambda: (c.op([(T2, "v")], "mul", x="u", y="k_b"),
                     c.op([("tensor<int32, []>", "ki")], "cast", x="k_b", dtype=c.const("int32")),
                     c.op([("list<tensor<fp32, [?]>, ?>", "l_w")], "list_write", ls="l_b", index="ki", value="v"),
                     c.op([(F0, "k_n")], "add", x="k_b", y=c.const(np.float32(1.0), "fp32")))), ["l_w", "k_n"]),
])
c.op([("tensor<fp32, [3, 2]>", "lg")], "list_gather", ls="lf", indices=c.const(np.array([0, 1, 2], np.int32)))
c.output("lg", np.array([[0, 0], [1, 2], [2, 4]], np.float32))

# ---------- quantisation ----------
c = new("quantize_dequantize")
xq = np.array([[-1.3, 0.0, 0.25, 0.5, 0.75, 1.0, 127.9, -300.0]], np.float32)
c.input("x", xq)
s = np.float32(0.5)
q8 = np.clip(np.round(xq / s) + 3, -128, 127).astype(np.int32)
c.op([(t(xq, "int8"), "q")], "quantize", input="x", scale=c.const(s, "fp32"), zero_point=c.const(np.array(3, np.int8), "int8"),
     output_dtype=c.const("int8"))
c.output("q", q8)
c.op([(t(xq), "dq")], "dequantize", input="q", scale=c.const(s, "fp32"), zero_point=c.const(np.array(3, np.int8), "int8"))
c.output("dq", ((q8 - 3) * s).astype(np.float32))
qu = np.clip(np.round(xq / s), 0, 255).astype(np.int32)
c.op([(t(xq, "uint8"), "qu")], "quantize", input="x", scale=c.const(s, "fp32"), output_dtype=c.const("uint8"))
c.output("qu", qu)
# Per-axis: scale and zero point along axis 3.
xa = np.array([1, 2, 3, 4], np.float32).reshape(1, 1, 2, 2)
c.input("xa", xa)
c.op([(t(xa, "int8"), "qa")], "quantize", input="xa", scale=c.const(np.array([1, 2], np.float32)),
     zero_point=c.const(np.array([2, 4], np.int32), "int8"), axis=c.const(3), output_dtype=c.const("int8"))
c.output("qa", np.array([3, 5, 5, 6], np.int32).reshape(1, 1, 2, 2))
c.op([(t(xa), "da")], "dequantize", input="qa", scale=c.const(np.array([1, 2], np.float32)),
     zero_point=c.const(np.array([2, 4], np.int32), "int8"), axis=c.const(-1))
c.output("da", xa)
# fp16 input; an int8 tensor given by the caller.
xh = np.array([-1, 0, 1, 2], np.float32)
c.input("xh32", xh)
c.op([(t(xh, "fp16"), "xh")], "cast", x="xh32", dtype=c.const("fp16"))
c.op([(t(xh, "uint8"), "qh")], "quantize", input="xh", scale=c.const(np.float16(0.1), "fp16"),
     zero_point=c.const(np.array(10, np.int32), "uint8"), output_dtype=c.const("uint8"))
c.output("qh", np.array([0, 10, 20, 30], np.int32))
qi = np.array([-128, -1, 0, 127], np.int32)
c.input("qi", qi, "tensor<int8, [4]>")
c.op([("tensor<fp32, [4]>", "di")], "dequantize", input="qi", scale=c.const(np.float32(0.25), "fp32"))
c.output("di", qi * np.float32(0.25))

c = new("sparse_compressed_constants")
mask = np.array([[1, 0, 1], [0, 1, 1]], np.int32)
m1 = c.const(mask, "uint1"); ix = c.const(np.array([3, 0, 2, 1], np.int32), "uint2")
lut = c.const(np.array([0, .5, 1, 1.5], np.float32).reshape(1, 1, 4, 1))
c.op([("tensor<uint1, [2, 3]>", "sm"), ("tensor<fp32, [4]>", "sv")], "constexpr_lut_to_sparse", indices_mask=m1,
     indices_nonzero_data=ix, lut=lut)
c.op([("tensor<fp32, [2, 3]>", "dense")], "constexpr_sparse_to_dense", mask="sm", nonzero_data="sv")
xs2 = f32(2, 3)
c.input("x", xs2)
c.op([("tensor<fp32, [2, 3]>", "y")], "add", x="x", y="dense")
c.output("y", xs2 + np.array([[1.5, 0, 0], [0, 1, .5]], np.float32))
# Vector entries along axis 0: the mask stretches to [4, 2].
a0, a1, b0, b1 = 0.25, -0.5, 2.0, 3.0
c.op([("tensor<uint1, [4, 2]>", "vm"), ("tensor<fp32, [4]>", "vv")], "constexpr_lut_to_sparse",
     indices_mask=c.const(np.array([[1, 0], [0, 1]], np.int32), "uint1"), indices_nonzero_data=c.const(np.array([1, 0], np.int32), "uint1"),
     lut=c.const(np.array([[a0, a1], [b0, b1]], np.float32).reshape(1, 1, 2, 2)), vector_axis=c.const(0))
c.op([("tensor<fp32, [4, 2]>", "vd")], "constexpr_sparse_to_dense", mask="vm", nonzero_data="vv")
c.op([("tensor<fp32, [4, 2]>", "vo")], "identity", x="vd")
c.output("vo", np.array([[b0, 0], [b1, 0], [0, a0], [0, a1]], np.float32))
# Block-wise scaled values: offset and scale per column block.
c.op([("tensor<uint1, [2, 2]>", "bm"), ("tensor<fp32, [3]>", "bv")], "constexpr_sparse_blockwise_shift_scale",
     data_mask=c.const(np.array([[1, 0], [1, 1]], np.int32), "uint1"), nonzero_data=c.const(np.array([10, 3, 5], np.int32), "int8"),
     scale=c.const(np.array([[0.5, 2]], np.float32)), offset=c.const(np.array([[2, 1]], np.int32), "int8"))
c.op([("tensor<fp32, [2, 2]>", "bd")], "constexpr_sparse_to_dense", mask="bm", nonzero_data="bv")
c.op([("tensor<fp32, [2, 2]>", "bo")], "identity", x="bd")
c.output("bo", np.array([[4, 0], [0.5, 8]], np.float32))
# uint4 data without offset, four blocks of rows.
dm = (rng.uniform(size=(8, 4)) > 0.4).astype(np.int32)
nzd = rng.integers(0, 16, size=int(dm.sum())).astype(np.int32)
sc4 = f32(4, 1, lo=0.1, hi=1.0)
c.op([("tensor<uint1, [8, 4]>", "um"), (f"tensor<fp32, [{nzd.size}]>", "uv")], "constexpr_sparse_blockwise_shift_scale",
     data_mask=c.const(dm, "uint1"), nonzero_data=c.const(nzd, "uint4"), scale=c.const(sc4))
c.op([("tensor<fp32, [8, 4]>", "ud")], "constexpr_sparse_to_dense", mask="um", nonzero_data="uv")
c.op([("tensor<fp32, [8, 4]>", "uo")], "identity", x="ud")
dense = np.zeros((8, 4), np.float32)
pos = np.argwhere(dm)
for kk, (i, j) in enumerate(pos):
    dense[i, j] = sc4[i // 2, 0] * nzd[kk]
c.output("uo", dense)


def conv_quant_ref(xin, wq, qs, qb, bias, stride, pad):
    wf = wq.astype(np.float32) * qs.reshape(-1, *([1] * (wq.ndim - 1))) + qb.reshape(-1, *([1] * (wq.ndim - 1)))
    return conv_ref(xin, wf, bias, stride, pad, [1] * len(stride), 1)


c = new("conv_quantized", 1e-4)
xcq = f32(1, 3, 9)
c.input("x", xcq)
wq = rng.integers(0, 256, size=(4, 3, 3)).astype(np.int32)
qs, qb, bcq = f32(4, lo=0.001, hi=0.02), f32(4, lo=-1, hi=1), f32(4)
r = conv_quant_ref(xcq, wq, qs, qb, bcq, [2], [(1, 1)])
c.op([(t(r), "cq")], "conv_quantized", x="x", weight=c.const(wq, "uint8"), bias=c.const(bcq), quantization_type=c.const("linear"),
     nbits=c.const(8), quant_scale=c.const(qs), quant_bias=c.const(qb), strides=c.const(np.array([2], np.int32)),
     pad_type=c.const("custom"), pad=c.const(np.array([1, 1], np.int32)))
c.output("cq", r)
xcq2 = f32(1, 2, 5, 4)
c.input("x2", xcq2)
wq2 = rng.integers(0, 16, size=(3, 2, 2, 2)).astype(np.int32)
r = conv_quant_ref(xcq2, wq2, np.full(3, 0.125, np.float32), np.full(3, -1.0, np.float32), None, [1, 1], [(0, 0), (0, 0)])
c.op([(t(r), "cq2")], "conv_quantized", x="x2", weight=c.const(wq2, "uint8"), quantization_type=c.const("linear"), nbits=c.const(4),
     quant_scale=c.const(np.float32(0.125), "fp32"), quant_bias=c.const(np.float32(-1.0), "fp32"))
c.output("cq2", r)

# ---------- gather / scatter by index tuples ----------
c = new("gather_nd_scatter_nd")
xg = np.array([[[1, 2, 3], [4, 5, 6]], [[7, 8, 9], [10, 11, 12]]], np.float32)
idx = np.array([[[1, 0], [0, 1]], [[1, 0], [0, 0]]], np.int32)
c.input("x", xg)
r = np.array([[[7, 8, 9], [4, 5, 6]], [[7, 8, 9], [1, 2, 3]]], np.float32)
c.op([(t(r), "g0")], "gather_nd", x="x", indices=c.const(idx)); c.output("g0", r)
r = np.array([[4, 2], [10, 7]], np.float32)
c.op([(t(r), "g1")], "gather_nd", x="x", indices=c.const(idx), batch_dims=c.const(1)); c.output("g1", r)
neg = np.array([[-1, 0, 2], [0, -2, -1]], np.int32)
r = np.array([xg[-1, 0, 2], xg[0, -2, -1]], np.float32)
c.op([(t(r), "gn")], "gather_nd", x="x", indices=c.const(neg)); c.output("gn", r)
empty_idx = np.zeros((0, 2), np.int32)
c.op([("tensor<fp32, [0, 3]>", "ge")], "gather_nd", x="x", indices=c.const(empty_idx)); c.output("ge", np.zeros((0, 3), np.float32))
xi = np.arange(12, dtype=np.int32).reshape(3, 4) - 5
c.input("xi", xi)
ii = np.array([[2], [0], [-1]], np.int32)
c.op([(t(xi[ii[:, 0]]), "gi")], "gather_nd", x="xi", indices=c.const(ii)); c.output("gi", xi[ii[:, 0]])
d2 = np.array([[1, 2, 3], [4, 5, 6]], np.float32)
c.input("d", d2)
si = np.array([[1, 0], [0, 2], [1, 0], [-1, -1]], np.int32)
su = np.array([5, 10, 1, 2], np.float32)
for mode in ["add", "update", "max", "mul", "sub", "min", "div"]:
    r = d2.copy()
    for (a, b_), u in zip(si, su):
        cur = r[a, b_]
        r[a, b_] = {"add": cur + u, "update": u, "max": max(cur, u), "mul": cur * u, "sub": cur - u, "min": min(cur, u),
                    "div": cur / u}[mode]
    c.op([(t(d2), "s_" + mode)], "scatter_nd", data="d", indices=c.const(si), updates=c.const(su), mode=c.const(mode))
    c.output("s_" + mode, r)
rows = np.array([[1], [0]], np.int32)
ru = f32(2, 3)
r = d2.copy(); r[1] += ru[0]; r[0] += ru[1]
c.op([(t(d2), "s_rows")], "scatter_nd", data="d", indices=c.const(rows), updates=c.const(ru)); c.output("s_rows", r)
c.op([(t(xi), "s_int")], "scatter_nd", data="xi", indices=c.const(np.array([[0, 1], [2, 3]], np.int32)),
     updates=c.const(np.array([7, -3], np.int32)), mode=c.const("div"))
r = xi.copy(); r[0, 1] = np.floor_divide(r[0, 1], 7); r[2, 3] = np.floor_divide(r[2, 3], -3)
c.output("s_int", r)

c = new("gather_batch_dims")
c.input("x", xg)
r = np.array([[[2, 1], [4, 5]], [[8, 7], [10, 10]]], np.float32)
c.op([(t(r), "b2")], "gather", x="x", indices=c.const(idx), axis=c.const(2), batch_dims=c.const(2)); c.output("b2", r)
r = np.stack([xg[a][idx[a]] for a in range(2)])
c.op([(t(r), "b1")], "gather", x="x", indices=c.const(idx), axis=c.const(1), batch_dims=c.const(1)); c.output("b1", r)
idn = np.array([[2, -1], [0, -3]], np.int32)
r = np.stack([np.take(xg[a], idn[a], axis=1) for a in range(2)])
c.op([(t(r), "bn")], "gather", x="x", indices=c.const(idn), axis=c.const(-1), batch_dims=c.const(1)); c.output("bn", r)

# ---------- einsum ----------
c = new("einsum", 1e-4)
ea, eb = f32(2, 3, 4, 5), f32(2, 5, 4, 6)
c.input("a", ea); c.input("b", eb)
r = np.einsum("nchw,nwhu->nchu", ea, eb)
c.op([(t(r), "e4")], "einsum", values=["a", "b"], equation=c.const("nchw,nwhu->nchu")); c.output("e4", r)
eb1 = f32(1, 5, 4, 6)
c.input("b1", eb1)
r = np.einsum("abcd,adce->abce", ea, np.broadcast_to(eb1, (2, 5, 4, 6)))
c.op([(t(r), "eb")], "einsum", values=["a", "b1"], equation=c.const("abcd,adce->abce")); c.output("eb", r)
e3a, e3b = f32(3, 4, 5), f32(5, 4, 2)
c.input("c3", e3a); c.input("d3", e3b)
r = np.einsum("chw,whr->chr", e3a, e3b)
c.op([(t(r), "e3")], "einsum", values=["c3", "d3"], equation=c.const("chw,whr->chr")); c.output("e3", r)
r = np.einsum("chw,whr->rhc", e3a, e3b)
c.op([(t(r), "et")], "einsum", values=["c3", "d3"], equation=c.const("chw,whr->rhc")); c.output("et", r)
r = np.einsum("chw,wzr->cr", e3a, e3b)
c.op([(t(r), "es")], "einsum", values=["c3", "d3"], equation=c.const("chw, wzr -> cr"))
c.output("es", r)

# ---------- sorting and selection ----------
c = new("argsort_non_zero")
xa2 = np.array([[3, 1, 2, 1], [0, -5, 7, 7]], np.float32)
c.input("x", xa2)
c.op([(t(xa2, "int32"), "d")], "argsort", x="x"); c.output("d", np.argsort(-xa2, axis=-1, kind="stable").astype(np.int32))
c.op([(t(xa2, "int32"), "a")], "argsort", x="x", axis=c.const(-1), ascending=c.const(True))
c.output("a", np.argsort(xa2, axis=-1, kind="stable").astype(np.int32))
c.op([(t(xa2, "int32"), "a0")], "argsort", x="x", axis=c.const(0), ascending=c.const(True))
c.output("a0", np.argsort(xa2, axis=0, kind="stable").astype(np.int32))
xn3 = np.array([[3, 0, 0], [0, 4, 0], [5, 6, 0]], np.int32)
c.input("xi", xn3)
c.op([(t(xn3, "int32"), "ai")], "argsort", x="xi", axis=c.const(0))
c.output("ai", np.argsort(-xn3, axis=0, kind="stable").astype(np.int32))
c.op([("tensor<int32, [?, 2]>", "nz")], "non_zero", x="xi"); c.output("nz", np.argwhere(xn3).astype(np.int32))
c.op([("tensor<bool, [2, 4]>", "bl")], "less", x="x", y=c.const(np.float32(0.5), "fp32"))
c.op([("tensor<int32, [?, 2]>", "nzb")], "non_zero", x="bl"); c.output("nzb", np.argwhere(xa2 < 0.5).astype(np.int32))
c.op([("tensor<fp32, [2, 4]>", "zz")], "mul", x="x", y=c.const(np.float32(0.0), "fp32"))
c.op([("tensor<int32, [?, 2]>", "nze")], "non_zero", x="zz"); c.output("nze", np.zeros((0, 2), np.int32))


def nms_ref(boxes, scores, iou, thr, max_boxes, per_class):
    n, nb, _ = boxes.shape
    nk = scores.shape[2]
    ob = np.zeros((n, max_boxes, 4), np.float32); osc = np.zeros((n, max_boxes, nk), np.float32)
    oi = -np.ones((n, max_boxes), np.int32); oc = np.zeros(n, np.int32)
    for i in range(n):
        best = scores[i].max(-1); cls = scores[i].argmax(-1)
        order = [j for j in np.argsort(-best, kind="stable") if best[j] >= thr]
        kept = []
        def ov(a, b_):
            ax0, ax1 = boxes[i, a, 0] - boxes[i, a, 2] / 2, boxes[i, a, 0] + boxes[i, a, 2] / 2
            ay0, ay1 = boxes[i, a, 1] - boxes[i, a, 3] / 2, boxes[i, a, 1] + boxes[i, a, 3] / 2
            bx0, bx1 = boxes[i, b_, 0] - boxes[i, b_, 2] / 2, boxes[i, b_, 0] + boxes[i, b_, 2] / 2
            by0, by1 = boxes[i, b_, 1] - boxes[i, b_, 3] / 2, boxes[i, b_, 1] + boxes[i, b_, 3] / 2
            inter = max(0, min(ax1, bx1) - max(ax0, bx0)) * max(0, min(ay1, by1) - max(ay0, by0))
            u = (ax1 - ax0) * (ay1 - ay0) + (bx1 - bx0) * (by1 - by0) - inter
            return inter / u if u > 0 else 0
        for j in order:
            if len(kept) >= max_boxes:
                break
            if all(not ((not per_class or cls[q] == cls[j]) and ov(q, j) > iou) for q in kept):
                kept.append(j)
        if not kept:
            kept = [int(np.argmax(best))]
        for m, j in enumerate(kept):
            ob[i, m] = boxes[i, j]; osc[i, m] = scores[i, j]; oi[i, m] = j
        oc[i] = len(kept)
    return ob, osc, oi, oc


c = new("non_maximum_suppression")
bx = np.array([[[0, 0, 0, 0], [1, 1, 1, 1], [2, 2, 2, 2], [3, 3, 3, 3]]], np.float32)
scs = np.array([[[-3.5], [9.4], [2.3], [0.7]]], np.float32)
c.input("boxes", bx); c.input("scores", scs)
outs = [("tensor<fp32, [1, 2, 4]>", "ob"), ("tensor<fp32, [1, 2, 1]>", "os"), ("tensor<int32, [1, 2]>", "oi"), ("tensor<int32, [1]>", "oc")]
c.op(outs, "non_maximum_suppression", boxes="boxes", scores="scores", iou_threshold=c.const(np.float32(0.2), "fp32"),
     score_threshold=c.const(np.float32(0.4), "fp32"), max_boxes=c.const(2), per_class_suppression=c.const(True))
c.output("ob", [[[1, 1, 1, 1], [2, 2, 2, 2]]]); c.output("os", [[[9.4], [2.3]]]); c.output("oi", np.array([[1, 2]], np.int32))
c.output("oc", np.array([2], np.int32))
rb = np.concatenate([f32(2, 7, 2, lo=0, hi=4), f32(2, 7, 2, lo=0.5, hi=2.5)], -1)
rs = f32(2, 7, 3, lo=0, hi=1)
c.input("rb", rb); c.input("rs", rs)
for per in [False, True]:
    ob, osc, oi, oc = nms_ref(rb, rs, 0.1, 0.3, 5, per)
    sfx = "p" if per else "a"
    c.op([(t(ob), "rb" + sfx), (t(osc), "rs" + sfx), (t(oi), "ri" + sfx), (t(oc), "rc" + sfx)], "non_maximum_suppression",
         boxes="rb", scores="rs", iou_threshold=c.const(np.float32(0.1), "fp32"), score_threshold=c.const(np.float32(0.3), "fp32"),
         max_boxes=c.const(5), per_class_suppression=c.const(per))
    c.output("rb" + sfx, ob); c.output("rs" + sfx, osc); c.output("ri" + sfx, oi); c.output("rc" + sfx, oc)
# The later layout: boxes [n, 4, B], scores [n, K, B], no threshold, three results.
ob, osc, oi, _ = nms_ref(rb, rs, 0.1, -np.inf, 4, False)
c.op([("tensor<fp32, [2, 4, 7]>", "rbt")], "transpose", x="rb", perm=c.const(np.array([0, 2, 1], np.int32)))
c.op([("tensor<fp32, [2, 3, 7]>", "rst")], "transpose", x="rs", perm=c.const(np.array([0, 2, 1], np.int32)))
c.op([("tensor<fp32, [2, 4, 4]>", "lb"), ("tensor<fp32, [2, 3, 4]>", "ls"), ("tensor<int32, [2, 4]>", "li")],
     "non_maximum_suppression", boxes="rbt", scores="rst", iou_threshold=c.const(np.float32(0.1), "fp32"), max_boxes=c.const(4))
c.output("lb", ob.transpose(0, 2, 1)); c.output("ls", osc.transpose(0, 2, 1)); c.output("li", oi)

# ---------- random values ----------
# The generator as the runtime documents it: SplitMix64 as a counter.
M64 = (1 << 64) - 1


def splitmix(key, k):
    z = (key + (k + 1) * 0x9E3779B97F4A7C15) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def uni24(key, n):
    return np.array([(splitmix(key, k) >> 40) * 2.0 ** -24 for k in range(n)], np.float32)


def normals(key, n):
    out = []
    for i in range(n):
        j = i // 2
        u1 = ((splitmix(key, 2 * j) >> 11) + 1) * 2.0 ** -53
        u2 = (splitmix(key, 2 * j + 1) >> 11) * 2.0 ** -53
        rr, ang = math.sqrt(-2 * math.log(u1)), 2 * math.pi * u2
        out.append(rr * (math.cos(ang) if i % 2 == 0 else math.sin(ang)))
    return np.array(out)


c = new("random_seeded", 1e-5)
c.input("shape", np.array([3, 4], np.int32))
Fq = "tensor<fp32, [?, ?]>"
c.op([(Fq, "u")], "random_uniform", shape="shape", low=c.const(np.float32(-1.0), "fp32"), high=c.const(np.float32(3.0), "fp32"),
     seed=c.const(7))
c.output("u", (np.float32(-1) + np.float32(4) * uni24(7, 12)).reshape(3, 4))
c.op([(Fq, "nrm")], "random_normal", shape="shape", mean=c.const(np.float32(1.0), "fp32"), stddev=c.const(np.float32(0.5), "fp32"),
     seed=c.const(123456789))
c.output("nrm", (1 + 0.5 * normals(123456789, 12)).astype(np.float32).reshape(3, 4))
c.op([(Fq, "bern")], "random_bernoulli", shape="shape", prob=c.const(np.float32(0.3), "fp32"), seed=c.const(0))
c.output("bern", (uni24(0, 12) < np.float32(0.3)).astype(np.float32).reshape(3, 4))
# Degenerate parameters give exact values whatever the seed.
c.op([(Fq, "ones")], "random_bernoulli", shape="shape", prob=c.const(np.float32(1.0), "fp32"))
c.output("ones", np.ones((3, 4), np.float32))
c.op([(Fq, "meanonly")], "random_normal", shape="shape", mean=c.const(np.float32(2.5), "fp32"), stddev=c.const(np.float32(0.0), "fp32"))
c.output("meanonly", np.full((3, 4), 2.5, np.float32))
c.op([(Fq, "flat")], "random_uniform", shape="shape", low=c.const(np.float32(4.0), "fp32"), high=c.const(np.float32(4.0), "fp32"))
c.output("flat", np.full((3, 4), 4.0, np.float32))
logits = np.array([[0.0, 1.0, -1.0, 2.0], [3.0, 3.0, -9.0, 0.0]], np.float32)
c.input("lg", logits)
c.op([("tensor<fp32, [2, 5]>", "cat")], "random_categorical", x="lg", size=c.const(5), seed=c.const(42))
cat = np.zeros((2, 5), np.float32)
for r_ in range(2):
    p = np.exp(logits[r_].astype(np.float64) - logits[r_].max()); cum = np.cumsum(p)
    for j in range(5):
        u = (splitmix(42, r_ * 5 + j) >> 11) * 2.0 ** -53 * cum[-1]
        cat[r_, j] = min(int(np.searchsorted(cum, u, side="right")), 3)
c.output("cat", cat)
probs = np.array([[0.0, 0.0, 5.0]], np.float32)
c.input("pr", probs)
c.op([("tensor<fp32, [1, 3]>", "catp")], "random_categorical", x="pr", mode=c.const("probs"), size=c.const(3))
c.output("catp", np.full((1, 3), 2.0, np.float32))

# ---------- recurrent ----------
acts = {"sigmoid": sig, "tanh": np.tanh, "relu": lambda v: np.maximum(v, 0), "linear": lambda v: v,
        "hard_sigmoid": lambda v: np.clip(0.2 * v + 0.5, 0, 1)}


def rnn_ref(x, h0, wih, whh, b, act, reverse=False):
    h = h0.copy(); ys = []
    for s_ in range(x.shape[0]):
        tt = x.shape[0] - 1 - s_ if reverse else s_
        h = acts[act](x[tt] @ wih.T + h @ whh.T + b); ys.append(h)
    return np.stack(ys), h


c = new("rnn", 1e-4)
T, Bn, I, H = 4, 2, 3, 5
xr_ = f32(T, Bn, I); c.input("x", xr_)
hr0 = f32(Bn, H); c.input("h0", hr0)
rw, ru_, rb_ = f32(H, I), f32(H, H, lo=-0.5, hi=0.5), f32(H)
ys, hs = rnn_ref(xr_, hr0, rw, ru_, rb_, "tanh")
c.op([(t(ys), "y"), (t(hs), "h")], "rnn", x="x", initial_h="h0", weight_ih=c.const(rw), weight_hh=c.const(ru_), bias=c.const(rb_),
     output_sequence=c.const(True))
c.output("y", ys); c.output("h", hs)
ys, hs = rnn_ref(xr_, hr0, rw, ru_, np.zeros(H, np.float32), "relu", reverse=True)
c.op([(t(hs[None]), "yr"), (t(hs), "hr")], "rnn", x="x", initial_h="h0", weight_ih=c.const(rw), weight_hh=c.const(ru_),
     direction=c.const("reverse"), activation=c.const("relu"))
c.output("yr", hs[None]); c.output("hr", hs)


def lstm_peep_ref(x, h0, c0, wih, whh, b, p, clip=None, reverse=False):
    T_ = x.shape[0]; H_ = whh.shape[1]
    h, cc = h0.copy(), c0.copy(); ys = [None] * T_
    for s_ in range(T_):
        tt = T_ - 1 - s_ if reverse else s_
        g = x[tt] @ wih.T + h @ whh.T + b
        i = sig(g[:, :H_] + p[:H_] * cc)
        f = sig(g[:, H_:2 * H_] + p[H_:2 * H_] * cc)
        z = np.tanh(g[:, 3 * H_:])
        cc = f * cc + i * z
        if clip is not None:
            cc = np.clip(cc, -clip, clip)
        o = sig(g[:, 2 * H_:3 * H_] + p[2 * H_:] * cc)
        h = o * np.tanh(cc); ys[tt] = h
    return np.stack(ys), h, cc


c = new("lstm_peephole", 1e-4)
T, Bn, I, H = 4, 2, 3, 3
xl_ = f32(T, Bn, I); c.input("x", xl_)
hl0, cl0 = f32(Bn, 2 * H), f32(Bn, 2 * H)
c.input("h0", hl0); c.input("c0", cl0)
wf, uf, bf, pf = f32(4 * H, I), f32(4 * H, H), f32(4 * H), f32(3 * H)
wb, ub, bb_, pb = f32(4 * H, I), f32(4 * H, H), f32(4 * H), f32(3 * H)
yf, hf, cf = lstm_peep_ref(xl_, hl0[:, :H], cl0[:, :H], wf, uf, bf, pf, clip=0.8)
yb, hb, cb = lstm_peep_ref(xl_, hl0[:, H:], cl0[:, H:], wb, ub, bb_, pb, clip=0.8, reverse=True)
c.op([(t(np.zeros((T, Bn, 2 * H))), "y"), (t(np.zeros((Bn, 2 * H))), "h"), (t(np.zeros((Bn, 2 * H))), "cs")], "lstm",
     x="x", initial_h="h0", initial_c="c0", weight_ih=c.const(wf), weight_hh=c.const(uf), bias=c.const(bf), peephole=c.const(pf),
     weight_ih_back=c.const(wb), weight_hh_back=c.const(ub), bias_back=c.const(bb_), peephole_back=c.const(pb),
     direction=c.const("bidirectional"), output_sequence=c.const(True), clip=c.const(np.float32(0.8), "fp32"))
c.output("y", np.concatenate([yf, yb], -1)); c.output("h", np.concatenate([hf, hb], -1)); c.output("cs", np.concatenate([cf, cb], -1))

# ---------- classify ----------
# The label is classes[argmax(flattened probabilities)] (the first of equal
# ones); the dictionary holds every class's probability.
def classify_ref(p, classes):
    flat = np.asarray(p, np.float32).reshape(-1)
    return classes[int(np.argmax(flat))], dict(zip(classes, flat.astype(np.float64).tolist()))


def label_types(c, integer):
    if integer:
        return ("tensor<int64, []>", "dict<tensor<int64, []>, tensor<fp64, []>>") if c.old else ("int64", "dict<int64, fp64>")
    return ("tensor<string, []>", "dict<tensor<string, []>, tensor<fp64, []>>") if c.old else ("string", "dict<string, fp64>")


# String classes as a tuple, on the probabilities a softmax gives.
c = new("classify_strings")
xc1 = np.array([[0.5, 2.0, -1.0, 1.25]], np.float32)
c.input("x", xc1)
sm = np.exp(xc1 - xc1.max()) / np.exp(xc1 - xc1.max()).sum()
c.op([(t(xc1), "p")], "softmax", x="x", axis=c.const(-1))
names = ["cat", "dog", "bird", "fish"]
lt, dt_ = label_types(c, False)
c.op([(lt, "label"), (dt_, "label_probs")], "classify", probabilities="p", classes=[c.s(n) for n in names])
label, probs = classify_ref(sm, names)
c.output_label("label", label); c.output_dict("label_probs", probs)
c.tol = 1e-6

# Integer classes as an int64 tensor, probabilities of rank 3 (flattened),
# a tie (the first wins), negative and 64-bit class numbers.
c = new("classify_integers")
xc2 = np.array([[[0.1, 0.3], [0.05, 0.3]], [[0.1, 0.05, ], [0.0, 0.1]]], np.float32)
c.input("p", xc2)
ids = [7, -3, 9007199254740993, 0, 12, 13, 14, 15]
lt, dt_ = label_types(c, True)
c.op([(lt, "cls"), (dt_, "cls_probs")], "classify", probabilities="p",
     classes=f"tensor<int64, [{len(ids)}]>([{', '.join(str(i) for i in ids)}])")
label, probs = classify_ref(xc2, ids)
c.output_label("cls", label); c.output_dict("cls_probs", probs)

# A list literal of strings, one class.
c = new("classify_list_literal")
xc3 = np.array([0.25], np.float32)
c.input("p", xc3)
lt, dt_ = label_types(c, False)
c.op([(lt, "only"), (dt_, "only_probs")], "classify", probabilities="p", classes='list<string, 1>(["just one"])')
label, probs = classify_ref(xc3, ["just one"])
c.output_label("only", label); c.output_dict("only_probs", probs)

# Integer classes as a tuple of int64 scalars and as a list literal.
c = new("classify_integer_tuple")
xc4 = np.array([0.2, 0.1, 0.7], np.float32)
c.input("p", xc4)
lt, dt_ = label_types(c, True)
c.op([(lt, "a"), (dt_, "a_probs")], "classify", probabilities="p", classes=[f"tensor<int64, []>({i})" if c.old else f"int64({i})" for i in (4, -2, 30)])
label, probs = classify_ref(xc4, [4, -2, 30])
c.output_label("a", label); c.output_dict("a_probs", probs)
