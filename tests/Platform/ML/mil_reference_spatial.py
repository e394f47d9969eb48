# Pooling, resampling, block moves between axes and the normalisations over
# several axes. Run by mil_reference_cases.py with its helpers (new, t, f32,
# conv_ref, rng); not a script of its own.


def i32(v):
    return np.asarray(v, dtype=np.int32)


# ---------- pooling ----------
def window_pads(D, k, s, pad_type, pads, i):
    if pad_type == "valid":
        return 0, 0
    if pad_type == "custom":
        return pads[2 * i], pads[2 * i + 1]
    o = -(-D // s)
    total = max(0, (o - 1) * s + k - D)
    if pad_type == "same":
        return total // 2, total - total // 2
    return total - total // 2, total // 2


def pool_ref(x, kind, k, s, pad_type, pads=None, ceil=False, exclude=False):
    n = len(k)
    D = x.shape[2:]
    axes = []
    for i in range(n):
        pb, pa = window_pads(D[i], k[i], s[i], pad_type, pads, i)
        if ceil:
            o = (D[i] + pb + pa - k[i] + s[i] - 1) // s[i] + 1
            if pb + pa > 0 and (o - 1) * s[i] >= D[i] + pb:
                o -= 1
        else:
            o = (D[i] + pb + pa - k[i]) // s[i] + 1
        axes.append((pb, pa, o))
    out = np.zeros(x.shape[:2] + tuple(a[2] for a in axes), np.float64)
    for idx in np.ndindex(*out.shape[2:]):
        sl, padded = [], 1
        for i in range(n):
            pb, pa, _ = axes[i]
            start = idx[i] * s[i] - pb
            sl.append(slice(max(start, 0), max(min(start + k[i], D[i]), 0)))
            padded *= max(min(start + k[i], D[i] + pa) - max(start, -pb), 0)
        win = x[(slice(None), slice(None)) + tuple(sl)].reshape(x.shape[0], x.shape[1], -1).astype(np.float64)
        taps = win.shape[2]
        key = (slice(None), slice(None)) + idx
        if taps == 0:
            out[key] = 0
        elif kind == "max_pool":
            out[key] = win.max(axis=2)
        elif kind == "l2_pool":
            out[key] = np.sqrt((win * win).sum(axis=2))
        else:
            out[key] = win.sum(axis=2) / (taps if exclude else padded)
    return out.astype(np.float32)


def pool_op(c, kind, xname, x, k, s, pad_type, pads=None, ceil=None, exclude=None, out=None):
    r = pool_ref(x, kind, k, s, pad_type, pads, bool(ceil), bool(exclude))
    args = dict(x=xname, kernel_sizes=c.const(i32(k)), strides=c.const(i32(s)), pad_type=c.const(pad_type))
    if pads is not None:
        args["pad"] = c.const(i32(pads))
    if ceil is not None:
        args["ceil_mode"] = c.const(bool(ceil))
    if exclude is not None:
        args["exclude_padding_from_average"] = c.const(bool(exclude))
    c.op([(t(r), out)], kind, **args)
    c.output(out, r)


# The documented examples: same padding split evenly, same_lower putting the
# odd pad first, averages with and without the padding counted.
c = new("pooling_examples")
seq = np.arange(1, 8, dtype=np.float32).reshape(1, 1, 7)
c.input("x", seq)
for kind in ("avg_pool", "max_pool", "l2_pool"):
    pool_op(c, kind, "x", seq, [3], [3], "same", exclude=True, out=kind + "_same")
sq = np.array([[[[1, 2], [3, 4]]]], dtype=np.float32)
c.input("s", sq)
for kind in ("avg_pool", "max_pool", "l2_pool"):
    pool_op(c, kind, "s", sq, [2, 2], [1, 1], "same_lower", exclude=False, out=kind + "_lower")
five = np.arange(1, 6, dtype=np.float32).reshape(1, 1, 5)
c.input("f", five)
pool_op(c, "avg_pool", "f", five, [2], [2], "valid", ceil=True, out="avg_ceil")
assert np.allclose(pool_ref(seq, "avg_pool", [3], [3], "same", exclude=True), [[[1.5, 4, 6.5]]])
assert np.allclose(pool_ref(seq, "max_pool", [3], [3], "same"), [[[2, 5, 7]]])
assert np.allclose(pool_ref(seq, "l2_pool", [3], [3], "same"), [[[2.2361, 7.0711, 9.2195]]], atol=1e-4)
assert np.allclose(pool_ref(sq, "avg_pool", [2, 2], [1, 1], "same_lower"), [[[[.25, .75], [1, 2.5]]]])
assert np.allclose(pool_ref(sq, "l2_pool", [2, 2], [1, 1], "same_lower"), [[[[1, 2.2361], [3.1623, 5.4772]]]], atol=1e-4)
assert np.allclose(pool_ref(five, "avg_pool", [2], [2], "valid", ceil=True), [[[1.5, 3.5, 5]]])

# Every pad type, ceil mode, counted and excluded padding, in 1-D, 2-D, 3-D.
c = new("pooling_pad_types")
p1 = f32(2, 3, 11)
p2 = f32(1, 2, 9, 8)
p3 = f32(1, 2, 5, 6, 7)
c.input("x1", p1); c.input("x2", p2); c.input("x3", p3)
n = 0
for kind in ("avg_pool", "max_pool", "l2_pool"):
    for pad_type, pads in (("valid", None), ("same", None), ("same_lower", None), ("custom", [1, 2, 0, 1, 2, 0])):
        for ceil in (False, True):
            if ceil and pad_type in ("same", "same_lower"):
                continue
            for excl in ((False, True) if kind == "avg_pool" else (None,)):
                n += 1
                pool_op(c, kind, "x1", p1, [3], [2], pad_type, pads and pads[:2], ceil, excl, out=f"a{n}")
                pool_op(c, kind, "x2", p2, [3, 2], [2, 3], pad_type, pads and pads[:4], ceil, excl, out=f"b{n}")
                pool_op(c, kind, "x3", p3, [2, 3, 2], [2, 2, 3], pad_type, pads, ceil, excl, out=f"c{n}")
# Pads wider than half the window: ceil mode drops the window that would
# start in the padding after the input; a window wholly in the padding is 0.
pool_op(c, "avg_pool", "x2", p2, [2, 2], [3, 3], "custom", [2, 2, 1, 1], True, False, out="wide_avg")
pool_op(c, "max_pool", "x2", p2, [2, 2], [3, 3], "custom", [2, 2, 1, 1], True, None, out="wide_max")

c = new("pooling_fp16_empty_batch")
c.input("x", f32(0, 3, 6, 6), "tensor<fp32, [0, 3, 6, 6]>")
c.op([("tensor<fp32, [0, 3, 3, 3]>", "e")], "max_pool", x="x", kernel_sizes=c.const(i32([2, 2])), strides=c.const(i32([2, 2])),
     pad_type=c.const("valid"))
c.output("e", np.zeros((0, 3, 3, 3), np.float32))
ph = f32(1, 2, 6, 5)
c.input("h", ph)
c.op([(t(ph, "fp16"), "hh")], "cast", x="h", dtype=c.const("fp16"))
r = pool_ref(ph.astype(np.float16).astype(np.float32), "avg_pool", [3, 3], [1, 1], "same", exclude=True)
c.op([(t(r, "fp16"), "ha")], "avg_pool", x="hh", kernel_sizes=c.const(i32([3, 3])), pad_type=c.const("same"),
     exclude_padding_from_average=c.const(True))
c.op([(t(r), "ha32")], "cast", x="ha", dtype=c.const("fp32"))
c.output("ha32", r.astype(np.float16).astype(np.float32))
c.tol = 2e-3

# ---------- 3-D convolution, interleaved concat ----------
c = new("conv3d", 1e-4)
x5 = f32(1, 4, 4, 5, 6)
c.input("x", x5)
w5 = f32(6, 2, 2, 3, 2); b5 = f32(6)
r = conv_ref(x5, w5, b5, [1, 2, 1], [(1, 0), (0, 1), (2, 1)], [2, 1, 1], 2)
c.op([(t(r), "c3")], "conv", x="x", weight=c.const(w5), bias=c.const(b5), strides=c.const(i32([1, 2, 1])),
     pad_type=c.const("custom"), pad=c.const(i32([1, 0, 0, 1, 2, 1])), dilations=c.const(i32([2, 1, 1])), groups=c.const(2))
c.output("c3", r)
w6 = f32(3, 4, 2, 4, 3)
for pad_type, pads in (("same", [(0, 1), (1, 2), (1, 1)]), ("same_lower", [(1, 0), (2, 1), (1, 1)]), ("valid", [(0, 0)] * 3)):
    r = conv_ref(x5, w6, None, [1, 1, 1], pads, [1, 1, 1], 1)
    c.op([(t(r), "c_" + pad_type)], "conv", x="x", weight=c.const(w6), pad_type=c.const(pad_type))
    c.output("c_" + pad_type, r)

c = new("concat_interleave")
ia = np.array([[1, 2], [3, 4], [5, 6]], np.float32); ib = ia + 6
c.input("a", ia); c.input("b", ib)
c.op([(t(np.zeros((6, 2))), "i0")], "concat", values=["a", "b"], axis=c.const(0), interleave=c.const(True))
c.output("i0", np.array([[1, 2], [7, 8], [3, 4], [9, 10], [5, 6], [11, 12]], np.float32))
c.op([(t(np.zeros((3, 6))), "i1")], "concat", values=["a", "b", "a"], axis=c.const(-1), interleave=c.const(True))
c.output("i1", np.stack([ia, ib, ia], axis=2).reshape(3, 6))
ii = np.array([[1, -2], [3, 2000000001]], np.int32)
c.input("n", ii)
c.op([(t(np.zeros((2, 4)), "int32"), "i2")], "concat", values=["n", "n"], axis=c.const(1), interleave=c.const(True))
c.output("i2", np.stack([ii, ii], axis=2).reshape(2, 4))

# ---------- resizing ----------
def grid(mode, X, n):
    i = np.arange(n, dtype=np.float64)
    if mode == "STRICT_ALIGN_CORNERS":
        g = np.zeros(n) if n == 1 else i * (X - 1) / (n - 1)
    elif mode == "ALIGN_CORNERS":
        g = np.full(n, (X - 1) / 2) if n == 1 else i * (X - 1) / (n - 1)
    elif mode == "DEFAULT":
        g = i * X / n
    elif mode == "OFFSET_CORNERS":
        d = max(1, X - 1) / n
        g = 0.5 * d + i * d
    else:
        g = (i + 0.5) * X / n - 0.5
    return np.clip(g, 0, X - 1)


def linear_axis(x, axis, n, mode):
    X = x.shape[axis]
    g = grid(mode, X, n)
    i0 = np.floor(g).astype(int); i1 = np.minimum(i0 + 1, X - 1); f = g - i0
    shape = [1] * x.ndim; shape[axis] = n
    f = f.reshape(shape)
    return (1 - f) * np.take(x, i0, axis) + f * np.take(x, i1, axis)


def bilinear_ref(x, h, w, mode):
    return linear_axis(linear_axis(x.astype(np.float64), x.ndim - 1, w, mode), x.ndim - 2, h, mode).astype(np.float32)


def nearest_floor(x, h, w):
    H, W = x.shape[-2:]
    rows = (np.arange(h) * H) // h; cols = (np.arange(w) * W) // w
    return x[..., rows, :][..., cols]


c = new("upsample_nearest_neighbor")
row = np.array([[[1.5, -2.5, 3.5]]], np.float32)
c.input("r", row)
for name, sw, want in (("s067", 0.67, [[[1.5, -2.5]]]), ("s112", 1.12, [[[1.5, -2.5, 3.5]]]),
                       ("s2", 2.0, [[[1.5, 1.5, -2.5, -2.5, 3.5, 3.5]]])):
    r = np.array(want, np.float32)
    c.op([(t(r), name)], "upsample_nearest_neighbor", x="r", scale_factor_width=c.const(np.float32(sw), "fp32"))
    c.output(name, r)
un = f32(2, 3, 4, 5)
c.input("x", un)
r = nearest_floor(un, 8, 15)
c.op([(t(r), "int_scale")], "upsample_nearest_neighbor", x="x", scale_factor_height=c.const(2), scale_factor_width=c.const(3))
c.output("int_scale", r)
r = nearest_floor(un, 6, 7)
c.op([(t(r), "frac")], "upsample_nearest_neighbor", x="x", scale_factor_height=c.const(np.float32(1.5), "fp32"),
     scale_factor_width=c.const(np.float32(1.5), "fp32"))
c.output("frac", r)
ui = rng.integers(-99, 99, size=(1, 2, 3)).astype(np.int32)
c.input("i", ui)
r = nearest_floor(ui, 3, 6)
c.op([(t(r, "int32"), "ints")], "upsample_nearest_neighbor", x="i", scale_factor_height=c.const(np.float32(1.5), "fp32"),
     scale_factor_width=c.const(2))
c.output("ints", r)

c = new("resize_nearest_neighbor")
c.input("x", un)
for name, h, w in (("up", 7, 9), ("down", 3, 2), ("empty", 0, 4)):
    r = nearest_floor(un, h, w)
    c.op([(t(r), name)], "resize_nearest_neighbor", x="x", target_size_height=c.const(h), target_size_width=c.const(w))
    c.output(name, r)

# upsample_bilinear: aligned corners, half-pixel centres (the only unaligned
# grid before ios16), and from ios16 the plain unaligned grid.
for opset in ("ios15", "ios16"):
    c = new("upsample_bilinear_" + opset, opset=opset)
    pair = np.array([[[0, 1]]], np.float32)
    c.input("p", pair)
    c.op([(t(np.zeros((1, 1, 6))), "align")], "upsample_bilinear", x="p", scale_factor_width=c.const(3))
    c.output("align", np.array([[[0, .2, .4, .6, .8, 1]]], np.float32))
    c.op([(t(np.zeros((1, 1, 5))), "half")], "upsample_bilinear", x="p", scale_factor_width=c.const(np.float32(2.6), "fp32"),
         align_corners=c.const(False))
    c.output("half", np.array([[[0, .1, .5, .9, 1]]], np.float32))
    ub = f32(2, 3, 4, 5)
    c.input("x", ub)
    for name, sh, sw, align, half in (("a", 2, 3, True, None), ("u", 1.5, 2.0, False, None)):
        mode = "STRICT_ALIGN_CORNERS" if align else "UNALIGN_CORNERS"
        r = bilinear_ref(ub, int(4 * sh), int(5 * sw), mode)
        c.op([(t(r), name)], "upsample_bilinear", x="x", scale_factor_height=c.const(np.float32(sh), "fp32"),
             scale_factor_width=c.const(np.float32(sw), "fp32"), align_corners=c.const(align))
        c.output(name, r)
    if opset == "ios16":
        one2 = np.array([[[1, 2]]], np.float32)
        c.input("o", one2)
        for name, half, want in (("ft", True, [1, 1, 4 / 3, 5 / 3, 2, 2]), ("ff", False, [1, 4 / 3, 5 / 3, 2, 2, 2])):
            c.op([(t(np.zeros((1, 1, 6))), name)], "upsample_bilinear", x="o", scale_factor_width=c.const(3),
                 align_corners=c.const(False), half_pixel_centers=c.const(half))
            c.output(name, np.array([[want]], np.float32))
        r = bilinear_ref(ub, 6, 10, "DEFAULT")
        c.op([(t(r), "plain")], "upsample_bilinear", x="x", scale_factor_height=c.const(np.float32(1.5), "fp32"),
             scale_factor_width=c.const(2), align_corners=c.const(False), half_pixel_centers=c.const(False))
        c.output("plain", r)

c = new("resize_bilinear_sampling_modes")
pair = np.array([[[0, 1]]], np.float32)
c.input("p", pair)
rb = f32(1, 2, 5, 4)
c.input("x", rb)
for mode, want in (("STRICT_ALIGN_CORNERS", [0, .25, .5, .75, 1]), ("ALIGN_CORNERS", [0, .25, .5, .75, 1]),
                   ("DEFAULT", [0, .4, .8, 1, 1]), ("OFFSET_CORNERS", [.1, .3, .5, .7, .9]),
                   ("UNALIGN_CORNERS", [0, .1, .5, .9, 1])):
    c.op([(t(np.zeros((1, 1, 5))), "p_" + mode)], "resize_bilinear", x="p", target_size_height=c.const(1),
         target_size_width=c.const(5), sampling_mode=c.const(mode))
    c.output("p_" + mode, np.array([[want]], np.float32))
    for name, h, w in (("up", 8, 7), ("down", 3, 1), ("one", 1, 1)):
        r = bilinear_ref(rb, h, w, mode)
        c.op([(t(r), name + "_" + mode)], "resize_bilinear", x="x", target_size_height=c.const(h), target_size_width=c.const(w),
             sampling_mode=c.const(mode))
        c.output(name + "_" + mode, r)
r = bilinear_ref(rb, 1, 1, "DEFAULT")
c.op([(t(r), "defaults")], "resize_bilinear", x="x"); c.output("defaults", r)
r = np.zeros((1, 2, 0, 3), np.float32)
c.op([(t(r), "empty")], "resize_bilinear", x="x", target_size_height=c.const(0), target_size_width=c.const(3))
c.output("empty", r)


def nearest_round(x, axis, n, mode):
    X = x.shape[axis]
    idx = np.clip(np.rint(grid(mode, X, n)).astype(int), 0, X - 1)
    return np.take(x, idx, axis)


c = new("resize", opset="ios17")
rz = f32(1, 2, 3, 4)
c.input("x", rz)
c.input("shape", i32([1, 6, 8]))
r = linear_axis(linear_axis(rz.astype(np.float64), 3, 8, "DEFAULT"), 2, 6, "DEFAULT").astype(np.float32)
c.op([("tensor<fp32, [1, 2, ?, ?]>", "lin")], "resize", x="x", shape="shape", resized_dims=c.const(2, "uint32"))
c.output("lin", r)
c.op([(t(np.zeros((1, 1, 3))), "nn")], "resize", x=c.const(np.array([[[5, 7]]], np.float32)), shape=c.const(i32([3])),
     resized_dims=c.const(1, "uint32"), interpolation_mode=c.const("NEAREST_NEIGHBOR"))
c.output("nn", np.array([[[5, 7, 7]]], np.float32))
c.op([(t(np.zeros((1, 1, 5))), "ex")], "resize", x=c.const(np.array([[[0, 1]]], np.float32)), shape=c.const(i32([1, 1, 5])),
     resized_dims=c.const(2, "uint32"))
c.output("ex", np.array([[[0, .4, .8, 1, 1]]], np.float32))
for mode in ("STRICT_ALIGN_CORNERS", "ALIGN_CORNERS", "DEFAULT", "OFFSET_CORNERS", "UNALIGN_CORNERS"):
    # Three axes resized, the middle one kept by a 0.
    # A kept extent is resampled to itself (not the identity for OFFSET_CORNERS).
    r = linear_axis(linear_axis(linear_axis(rz.astype(np.float64), 3, 7, mode), 2, 3, mode), 1, 5, mode).astype(np.float32)
    c.op([(t(r), "l3_" + mode)], "resize", x="x", shape=c.const(i32([5, 0, 7])), resized_dims=c.const(3, "uint32"),
         sampling_mode=c.const(mode))
    c.output("l3_" + mode, r)
    r = nearest_round(nearest_round(rz, 3, 10, mode), 2, 2, mode)
    c.op([(t(r), "n_" + mode)], "resize", x="x", shape=c.const(i32([9, 2, 10])), resized_dims=c.const(2, "uint32"),
         interpolation_mode=c.const("NEAREST_NEIGHBOR"), sampling_mode=c.const(mode))
    c.output("n_" + mode, r)
ri = rng.integers(-50, 50, size=(2, 3)).astype(np.int32)
c.input("i", ri)
r = nearest_round(ri, 1, 7, "DEFAULT")
c.op([(t(r, "int32"), "ni")], "resize", x="i", shape=c.const(i32([7])), resized_dims=c.const(1, "uint32"),
     interpolation_mode=c.const("NEAREST_NEIGHBOR"))
c.output("ni", r)
c.op([(t(rz), "none")], "resize", x="x", shape=c.const(i32([4])), resized_dims=c.const(0, "uint32")); c.output("none", rz)

c = new("crop")
g16 = np.arange(1, 17, dtype=np.float32).reshape(1, 1, 4, 4)
c.input("x", g16)
c.op([(t(np.zeros((1, 1, 3, 2))), "cr")], "crop", x="x", crop_height=c.const(i32([0, 1])), crop_width=c.const(i32([1, 1])))
c.output("cr", np.array([[[[2, 3], [6, 7], [10, 11]]]], np.float32))
c.op([(t(np.zeros((1, 1, 0, 4))), "ce")], "crop", x="x", crop_height=c.const(i32([2, 2])), crop_width=c.const(i32([0, 0])))
c.output("ce", np.zeros((1, 1, 0, 4), np.float32))
cx = f32(2, 3, 5, 6)
c.input("y", cx)
c.op([(t(cx[..., 1:4, 2:3]), "c2")], "crop", x="y", crop_height=c.const(i32([1, 1])), crop_width=c.const(i32([2, 3])))
c.output("c2", cx[..., 1:4, 2:3])


def crop_resize_ref(img, box, th, tw, mode="ALIGN_CORNERS", normalized=False, scale=1.0, pad=0.0, box_mode="CORNERS_HEIGHT_FIRST"):
    C, H, W = img.shape
    v = [float(b) for b in box]
    if box_mode == "CORNERS_HEIGHT_FIRST":
        h0, w0, h1, w1 = v
    elif box_mode == "CORNERS_WIDTH_FIRST":
        w0, h0, w1, h1 = v
    elif box_mode == "CENTER_SIZE_HEIGHT_FIRST":
        h0, h1, w0, w1 = v[0] - v[2] / 2, v[0] + v[2] / 2, v[1] - v[3] / 2, v[1] + v[3] / 2
    else:
        w0, w1, h0, h1 = v[0] - v[2] / 2, v[0] + v[2] / 2, v[1] - v[3] / 2, v[1] + v[3] / 2
    h0, h1, w0, w1 = h0 * scale, h1 * scale, w0 * scale, w1 * scale
    if normalized:
        h0, h1, w0, w1 = h0 * (H - 1), h1 * (H - 1), w0 * (W - 1), w1 * (W - 1)

    def pts(a, b, n):
        L = b - a
        i = np.arange(n, dtype=np.float64)
        if mode == "ALIGN_CORNERS":
            return np.array([a + L / 2]) if n == 1 else a + i * L / (n - 1)
        if mode == "STRICT_ALIGN_CORNERS":
            return np.array([a]) if n == 1 else a + i * L / (n - 1)
        if mode == "DEFAULT":
            return a + i * (L + 1) / n
        if mode == "OFFSET_CORNERS":
            d = max(1, L) / n
            return a + 0.5 * d + i * d
        return a + (i + 0.5) * (L + 1) / n - 0.5

    out = np.zeros((C, th, tw))
    for i, py in enumerate(pts(h0, h1, th)):
        for j, px in enumerate(pts(w0, w1, tw)):
            if not (0 <= py <= H - 1 and 0 <= px <= W - 1):
                out[:, i, j] = pad
                continue
            y0, x0 = int(py), int(px)
            y1, x1 = min(y0 + 1, H - 1), min(x0 + 1, W - 1)
            fy, fx = py - y0, px - x0
            out[:, i, j] = ((1 - fy) * ((1 - fx) * img[:, y0, x0] + fx * img[:, y0, x1]) +
                            fy * ((1 - fx) * img[:, y1, x0] + fx * img[:, y1, x1]))
    return out.astype(np.float32)


# Before ios17 the boxes are `roi` [N, 1, 4 or 5, 1, 1]; pad_value came in ios16.
c = new("crop_resize_roi", opset="ios16")
c.input("x", g16)
roi = np.array([1, 1, 2, 2, 2, 2, 1, 1], np.float32).reshape(2, 1, 4, 1, 1)
c.input("roi", roi)
for name, h, w in (("r22", 2, 2), ("r44", 4, 4), ("r11", 1, 1)):
    r = np.stack([crop_resize_ref(g16[0], roi[k, 0, :, 0, 0], h, w) for k in range(2)])[:, None]
    c.op([(t(r), name)], "crop_resize", x="x", roi="roi", target_height=c.const(h), target_width=c.const(w),
         sampling_mode=c.const("ALIGN_CORNERS"))
    c.output(name, r)
assert np.allclose(crop_resize_ref(g16[0], [1, 1, 2, 2], 2, 2), [[[6, 7], [10, 11]]])
assert np.allclose(crop_resize_ref(g16[0], [2, 2, 1, 1], 2, 2), [[[11, 10], [7, 6]]])
assert np.allclose(crop_resize_ref(g16[0], [1, 1, 2, 2], 1, 1), [[[8.5]]])
assert np.allclose(crop_resize_ref(g16[0], [1, 1, 2, 2], 4, 4)[0, 0], [6, 6 + 1 / 3, 6 + 2 / 3, 7])
nroi = np.array([0.1, 0.3, 1.3, 1.0, 0.5, 1.8, 1.0, 0.3], np.float32).reshape(2, 1, 4, 1, 1)
c.op([(t(np.zeros((2, 1, 1, 2, 2))), "norm")], "crop_resize", x="x", roi=c.const(nroi), target_height=c.const(2),
     target_width=c.const(2), normalized_coordinates=c.const(True),
     sampling_mode=c.const("ALIGN_CORNERS"), pad_value=c.const(np.float32(10), "fp32"))
c.output("norm", np.array([[[[[3.1, 5.2], [10, 10]]]], [[[[10, 7.9], [10, 13.9]]]]], np.float32))
imgs = f32(3, 2, 6, 7)
c.input("imgs", imgs)
roi5 = np.array([[2, 0.5, 1, 4, 5.5], [0, 5, 6, 1, 0.5], [1, 1, 1, 3, 3]], np.float32)
for mode in ("STRICT_ALIGN_CORNERS", "ALIGN_CORNERS", "DEFAULT", "OFFSET_CORNERS", "UNALIGN_CORNERS"):
    for bm, vals in (("CORNERS_HEIGHT_FIRST", roi5), ("CENTER_SIZE_WIDTH_FIRST", roi5[:, [0, 2, 1, 3, 4]] * [1, 1, 1, .5, .5])):
        r = np.stack([crop_resize_ref(imgs[int(v[0])], v[1:], 3, 4, mode, box_mode=bm, pad=-1) for v in vals])[:, None]
        name = f"m_{mode}_{bm}"
        c.op([(t(r), name)], "crop_resize", x="imgs", roi=c.const(np.asarray(vals, np.float32).reshape(3, 1, 5, 1, 1)),
             target_height=c.const(3), target_width=c.const(4), sampling_mode=c.const(mode), box_coordinate_mode=c.const(bm),
             pad_value=c.const(np.float32(-1), "fp32"))
        c.output(name, r)
# Four values crop every image: [N, B, C, h, w].
r4 = np.array([[0.5, 1, 4, 5.5], [1, 6, 2, 0.5]], np.float32)
r = np.stack([np.stack([crop_resize_ref(imgs[b], v, 2, 3, "ALIGN_CORNERS", box_mode="CORNERS_WIDTH_FIRST") for b in range(3)]) for v in r4])
c.op([(t(r), "every")], "crop_resize", x="imgs", roi=c.const(r4.reshape(2, 1, 4, 1, 1)), target_height=c.const(2),
     target_width=c.const(3), sampling_mode=c.const("ALIGN_CORNERS"), box_coordinate_mode=c.const("CORNERS_WIDTH_FIRST"))
c.output("every", r)

c = new("crop_resize_boxes", opset="ios17")
c.input("imgs", imgs)
bx = np.array([[0.1, 0.2, 0.9, 0.7], [0.6, 0.1, 0.2, 1.0], [0, 0, 1, 1], [0.5, 0.5, 0.5, 0.5]], np.float32)
c.input("boxes", bx)
bi = i32([2, 0, 1, 2])
c.input("bi", bi)
for mode in ("ALIGN_CORNERS", "UNALIGN_CORNERS"):
    r = np.stack([crop_resize_ref(imgs[bi[k]], bx[k], 4, 3, mode, normalized=True, pad=0.5) for k in range(4)])
    c.op([(t(r), "b_" + mode)], "crop_resize", x="imgs", boxes="boxes", box_indices="bi", target_height=c.const(4),
         target_width=c.const(3), normalized_coordinates=c.const(True), sampling_mode=c.const(mode),
         pad_value=c.const(np.float32(0.5), "fp32"))
    c.output("b_" + mode, r)
r = np.stack([crop_resize_ref(imgs[k], bx[k] * 4, 2, 2, "DEFAULT") for k in range(3)])
c.op([(t(r), "noidx")], "crop_resize", x="imgs", boxes=c.const(bx[:3] * 4), target_height=c.const(2), target_width=c.const(2))
c.output("noidx", r)


def reflect(p, n, mode):
    if mode == "border":
        return np.clip(p, 0, n - 1)
    if mode == "reflection":
        if n == 1:
            return np.zeros_like(p)
        q = np.mod(np.abs(p), 2 * (n - 1))
        return np.clip(np.where(q > n - 1, 2 * (n - 1) - q, q), 0, n - 1)
    if mode == "symmetric":
        q = np.mod(p + 0.5, 2 * n)
        return np.clip(np.where(q > n, 2 * n - q, q) - 0.5, 0, n - 1)
    return p


def resample_ref(x, coords, sampling, padding, value, cmode, align):
    B, C, H, W = x.shape
    out = np.zeros((B, C) + coords.shape[1:3])

    def pix(v, n):
        if cmode == "normalized_minus_one_to_one":
            return (v + 1) / 2 * (n - 1) if align else ((v + 1) * n - 1) / 2
        if cmode == "normalized_zero_to_one":
            return v * (n - 1) if align else v * n - 0.5
        return v
    for b in range(B):
        for idx in np.ndindex(*coords.shape[1:3]):
            px = reflect(pix(float(coords[b][idx][0]), W), W, padding)
            py = reflect(pix(float(coords[b][idx][1]), H, ), H, padding)

            def tap(y, x_):
                if 0 <= y < H and 0 <= x_ < W:
                    return x[b, :, y, x_]
                if padding == "constant":
                    return np.full(C, value)
                return x[b, :, min(max(y, 0), H - 1), min(max(x_, 0), W - 1)]
            if sampling == "nearest":
                v = tap(int(np.rint(py)), int(np.rint(px)))
            else:
                x0, y0 = int(np.floor(px)), int(np.floor(py))
                fx, fy = px - x0, py - y0
                v = ((1 - fy) * ((1 - fx) * tap(y0, x0) + fx * tap(y0, x0 + 1)) +
                     fy * ((1 - fx) * tap(y0 + 1, x0) + fx * tap(y0 + 1, x0 + 1)))
            out[(b, slice(None)) + idx] = v
    return out.astype(np.float32)


c = new("resample")
rx = np.array([[[[11, 22], [33, 44]]]], np.float32)
c.input("x", rx)
rc = np.array([[[[-1, -2], [-3.7, -1], [0, 0], [3.5, 1.2]]]], np.float32)
c.input("c", rc)
documented = [("bilinear", "constant", 6.17, "normalized_minus_one_to_one", True, [8.585, 6.17, 27.5, 6.17]),
              ("nearest", "border", 0.0, "unnormalized", False, [11, 11, 11, 44]),
              ("bilinear", "reflection", 0.0, "normalized_zero_to_one", True, [22, 36.3, 11, 34.1]),
              ("nearest", "symmetric", 0.0, "normalized_zero_to_one", False, [22, 33, 11, 33])]
for k, (sm, pm, pv, cm, al, want) in enumerate(documented):
    name = f"doc{k}"
    c.op([(t(np.zeros((1, 1, 1, 4))), name)], "resample", x="x", coordinates="c", sampling_mode=c.const(sm),
         padding_mode=c.const(pm), padding_value=c.const(np.float32(pv), "fp32"), coordinates_mode=c.const(cm),
         align_corners=c.const(al))
    c.output(name, np.array([[[want]]], np.float32))
    assert np.allclose(resample_ref(rx, rc, sm, pm, pv, cm, al), np.array([[[want]]]), atol=1e-4)
rimg = f32(2, 3, 5, 6)
c.input("img", rimg)
rco = f32(2, 4, 3, 2, lo=-1.6, hi=1.6)
c.input("co", rco)
for sm in ("bilinear", "nearest"):
    for pm in ("constant", "border", "reflection", "symmetric"):
        for cm in ("unnormalized", "normalized_minus_one_to_one", "normalized_zero_to_one"):
            for al in (False, True):
                coords = rco * 4 if cm == "unnormalized" else rco
                r = resample_ref(rimg, coords, sm, pm, -0.5, cm, al)
                name = f"{sm[0]}_{pm}_{cm[11:15] or 'un'}_{int(al)}"
                c.op([(t(r), name)], "resample", x="img", coordinates=c.const(coords) if cm == "unnormalized" else "co",
                     sampling_mode=c.const(sm), padding_mode=c.const(pm), padding_value=c.const(np.float32(-0.5), "fp32"),
                     coordinates_mode=c.const(cm), align_corners=c.const(al))
                c.output(name, r)
c.tol = 2e-5

c = new("affine")
c.input("x", rx)
M = np.array([[-1, -2, -3.7, -1, 3.5, 1.2]], np.float32)
c.input("m", M)
for name, h, w, want in (("a33", 3, 3, [[10.7525, 2.5025, 0], [1.98, 0, 0], [0, 0, 0]]), ("a25", 2, 5, None)):
    c.op([(t(np.zeros((1, 1, h, w))), name)], "affine", x="x", transform_matrix="m", output_height=c.const(h),
         output_width=c.const(w), sampling_mode=c.const("bilinear"), padding_mode=c.const("constant"),
         padding_value=c.const(np.float32(0), "fp32"), coordinates_mode=c.const("normalized_minus_one_to_one"),
         align_corners=c.const(True))


def affine_ref(x, m, h, w):
    B = x.shape[0]
    coords = np.zeros((B, h, w, 2), np.float64)
    u = np.array([-1 + 2 * j / (w - 1) if w > 1 else 0.0 for j in range(w)])
    v = np.array([-1 + 2 * i / (h - 1) if h > 1 else 0.0 for i in range(h)])
    for b in range(B):
        t_ = m[b if m.shape[0] > 1 else 0].astype(np.float64)
        coords[b, :, :, 0] = t_[0] * u[None, :] + t_[1] * v[:, None] + t_[2]
        coords[b, :, :, 1] = t_[3] * u[None, :] + t_[4] * v[:, None] + t_[5]
    return resample_ref(x, coords, "bilinear", "constant", 0.0, "normalized_minus_one_to_one", True)


c.output("a33", np.array([[[[10.7525, 2.5025, 0], [1.98, 0, 0], [0, 0, 0]]]], np.float32))
a25 = affine_ref(rx, M, 2, 5)
assert np.allclose(a25[0, 0, 0], [10.7525, 5.94, 2.5025, 0.44, 0], atol=1e-4)
c.output("a25", a25)
ax = f32(2, 3, 5, 4)
c.input("ax", ax)
am = f32(2, 6, lo=-1.2, hi=1.2)
c.input("am", am)
r = affine_ref(ax, am, 4, 6)
c.op([(t(r), "batch")], "affine", x="ax", transform_matrix="am", output_height=c.const(4), output_width=c.const(6),
     sampling_mode=c.const("bilinear"), padding_mode=c.const("constant"), padding_value=c.const(np.float32(0), "fp32"),
     coordinates_mode=c.const("normalized_minus_one_to_one"), align_corners=c.const(True))
c.output("batch", r)
c.tol = 2e-5

# ---------- moving blocks between axes ----------
c = new("depth_space_shuffles")
d8 = np.arange(1, 17, dtype=np.float32).reshape(1, 8, 1, 2)
c.input("x", d8)
c.op([(t(np.zeros((1, 2, 2, 4))), "d2s")], "depth_to_space", x="x", block_size=c.const(2))
c.output("d2s", np.array([[[[1, 5, 2, 6], [9, 13, 10, 14]], [[3, 7, 4, 8], [11, 15, 12, 16]]]], np.float32))
c.op([(t(np.zeros((1, 2, 2, 4))), "ps")], "pixel_shuffle", x="x", upscale_factor=c.const(2))
c.output("ps", np.array([[[[1, 3, 2, 4], [5, 7, 6, 8]], [[9, 11, 10, 12], [13, 15, 14, 16]]]], np.float32))
ds = f32(2, 18, 2, 3)
c.input("y", ds)
N_, C_, H_, W_ = ds.shape
b = 3
r = ds.reshape(N_, b, b, C_ // 9, H_, W_).transpose(0, 3, 4, 1, 5, 2).reshape(N_, C_ // 9, H_ * b, W_ * b)
c.op([(t(r), "dcr")], "depth_to_space", x="y", block_size=c.const(b)); c.output("dcr", r)
c.op([(t(ds), "back")], "space_to_depth", x="dcr", block_size=c.const(b)); c.output("back", ds)
r = ds.reshape(N_, C_ // 9, b, b, H_, W_).transpose(0, 1, 4, 2, 5, 3).reshape(N_, C_ // 9, H_ * b, W_ * b)
c.op([(t(r), "crd")], "pixel_shuffle", x="y", upscale_factor=c.const(b)); c.output("crd", r)
c.op([(t(ds), "unsh")], "pixel_unshuffle", x="crd", downscale_factor=c.const(b, "uint32")); c.output("unsh", ds)
sd = np.array([[[[7, 9], [4, 6]]]], np.float32)
c.input("s", sd)
c.op([(t(np.zeros((1, 4, 1, 1))), "s2d")], "space_to_depth", x="s", block_size=c.const(2))
c.output("s2d", np.array([7, 9, 4, 6], np.float32).reshape(1, 4, 1, 1))
c.op([(t(np.zeros((1, 4, 1, 1))), "pu")], "pixel_unshuffle", x="s", downscale_factor=c.const(2, "uint32"))
c.output("pu", np.array([7, 9, 4, 6], np.float32).reshape(1, 4, 1, 1))
di = rng.integers(-9, 9, size=(1, 4, 2, 2)).astype(np.int32)
c.input("i", di)
r = di.reshape(1, 2, 2, 1, 2, 2).transpose(0, 3, 4, 1, 5, 2).reshape(1, 1, 4, 4)
c.op([(t(r, "int32"), "di")], "depth_to_space", x="i", block_size=c.const(2)); c.output("di", r)

c = new("space_batch")
sb = np.concatenate([np.arange(1, 9), np.arange(9, 17)]).astype(np.float32).reshape(2, 1, 2, 4)
c.input("x", sb)
c.op([(t(np.zeros((8, 1, 1, 3))), "s2b")], "space_to_batch", x="x", block_shape=c.const(i32([2, 2])),
     paddings=c.const(i32([[0, 0], [2, 0]])))
c.output("s2b", np.array([[0, 1, 3], [0, 9, 11], [0, 2, 4], [0, 10, 12], [0, 5, 7], [0, 13, 15], [0, 6, 8], [0, 14, 16]],
                         np.float32).reshape(8, 1, 1, 3))
c.op([(t(sb), "b2s")], "batch_to_space", x="s2b", block_shape=c.const(i32([2, 2])), crops=c.const(i32([[0, 0], [2, 0]])))
c.output("b2s", sb)
sx = f32(2, 3, 5, 4)
c.input("y", sx)
bh, bw, pads = 3, 2, [(1, 0), (1, 1)]
xp = np.pad(sx, [(0, 0), (0, 0)] + pads)
r = xp.reshape(2, 3, 2, bh, 3, bw).transpose(3, 5, 0, 1, 2, 4).reshape(bh * bw * 2, 3, 2, 3)
c.op([(t(r), "s2b2")], "space_to_batch", x="y", block_shape=c.const(i32([bh, bw])), paddings=c.const(i32([[1, 0], [1, 1]])))
c.output("s2b2", r)
c.op([(t(sx), "b2s2")], "batch_to_space", x="s2b2", block_shape=c.const(i32([bh, bw])), crops=c.const(i32([[1, 0], [1, 1]])))
c.output("b2s2", sx)
r = r.reshape(bh, bw, 2, 3, 2, 3).transpose(2, 3, 4, 0, 5, 1).reshape(2, 3, 6, 6)[:, :, 2:4, 0:5]
c.op([(t(r), "b2s3")], "batch_to_space", x="s2b2", block_shape=c.const(i32([bh, bw])), crops=c.const(i32([[2, 2], [0, 1]])))
c.output("b2s3", r)

c = new("sliding_windows_reverse_sequence")
sw = np.array([9, 5, 1, 3], np.float32).reshape(1, 4, 1, 1)
c.input("x", sw)
c.op([(t(np.zeros((1, 3, 2, 1, 1))), "w")], "sliding_windows", x="x", axis=c.const(1), size=c.const(2))
c.output("w", np.array([[9, 5], [5, 1], [1, 3]], np.float32).reshape(1, 3, 2, 1, 1))
sv = f32(2, 3, 10)
c.input("v", sv)
r = np.lib.stride_tricks.sliding_window_view(sv, 4, axis=-1)[:, :, ::3]
c.op([(t(r), "w2")], "sliding_windows", x="v", axis=c.const(-1), size=c.const(4), stride=c.const(3)); c.output("w2", r)
r = np.lib.stride_tricks.sliding_window_view(sv, 2, axis=0).transpose(0, 3, 1, 2)
c.op([(t(r), "w0")], "sliding_windows", x="v", axis=c.const(0), size=c.const(2)); c.output("w0", r)
r = np.zeros((2, 0, 4, 10), np.float32)
c.op([(t(r), "we")], "sliding_windows", x="v", axis=c.const(1), size=c.const(4)); c.output("we", r)
rs = np.array([[1, 2, 3, 4, 5, 0, 0, 0], [1, 2, 0, 0, 0, 0, 0, 0], [1, 2, 3, 0, 0, 0, 0, 0], [1, 2, 3, 4, 5, 6, 7, 8]],
              np.float32)
c.input("r", rs)
c.input("len", i32([7, 2, 3, 5]))


def rev_seq(x, lengths, seq, batch):
    y = x.copy()
    for bi_, L in enumerate(lengths):
        src = np.take(x, bi_, axis=batch)
        dst = np.take(y, bi_, axis=batch)
        s = seq if seq < batch else seq - 1
        idx = [slice(None)] * src.ndim
        idx[s] = slice(0, L)
        part = src[tuple(idx)]
        dst[tuple(idx)] = np.flip(part, axis=s)
        sl = [slice(None)] * y.ndim
        sl[batch] = bi_
        y[tuple(sl)] = dst
    return y


r = rev_seq(rs, [7, 2, 3, 5], 1, 0)
assert r[0].tolist() == [0, 0, 5, 4, 3, 2, 1, 0] and r[1].tolist()[:2] == [2, 1]
c.op([(t(rs), "rv")], "reverse_sequence", x="r", lengths="len", seq_axis=c.const(1), batch_axis=c.const(0)); c.output("rv", r)
r3 = f32(3, 4, 2)
c.input("r3", r3)
lens = i32([0, 3, 2, 1])
r = rev_seq(r3, lens, 0, 1)
c.op([(t(r3), "rv3")], "reverse_sequence", x="r3", lengths=c.const(lens), seq_axis=c.const(-3), batch_axis=c.const(-2))
c.output("rv3", r)

c = new("reshape_like_fill_like", opset="ios16")
xl = f32(4, 3)
c.input("x", xl)
c.input("a", f32(2, 2, 3)); c.input("b", f32(1, 3))
c.op([(t(np.zeros((2, 2, 3))), "rl")], "reshape_like", x="x", ref_tensors=["a", "b"], begins=["int32(0)", "int32(1)"],
     ends=["int32(2)", "int32(2)"], end_masks=["bool(false)", "bool(false)"])
c.output("rl", xl.reshape(2, 2, 3))
c.op([(t(np.zeros((3, 2, 2))), "rl2")], "reshape_like", x="x", ref_tensors=["b", "a"], begins=["int32(-1)", "int32(0)"],
     ends=["int32(0)", "int32(2)"], end_masks=["bool(true)", "bool(false)"])
c.output("rl2", xl.reshape(3, 2, 2))
c.op([(t(np.zeros((4, 3))), "fz")], "fill_like", ref_tensor="x"); c.output("fz", np.zeros((4, 3), np.float32))
c.op([(t(np.zeros((2, 2, 3)), "int32"), "fi")], "fill_like", ref_tensor="a", value=c.const(-7))
c.output("fi", np.full((2, 2, 3), -7, np.int32))
c.op([(t(np.zeros((1, 3))), "ff")], "fill_like", ref_tensor="b", value=c.const(np.float32(2.5), "fp32"))
c.output("ff", np.full((1, 3), 2.5, np.float32))

# ---------- normalisations, parametric softplus ----------
c = new("l2_norm_local_response_norm", 2e-5)
ln = np.array([[[1, -7], [5, -6], [-3, -5]]], np.float32)
c.input("x", ln)
c.op([(t(ln), "l2")], "l2_norm", x="x", epsilon=c.const(np.float32(1e-10), "fp32"))
c.output("l2", ln / np.sqrt(145 + 1e-10))
l4 = f32(2, 3, 4, 5)
c.input("y", l4)
r = (l4 / np.sqrt((l4.astype(np.float64) ** 2).reshape(2, -1).sum(1) + 1e-6)[:, None, None, None]).astype(np.float32)
c.op([(t(l4), "l2b")], "l2_norm", x="y"); c.output("l2b", r)
for size, want in ((2, [[0.999963, -6.987165], [4.995318, -5.991913], [-2.998988, -4.995318]]),
                   (3, None)):
    c.op([(t(ln), f"lrn{size}")], "local_response_norm", x="x", size=c.const(size))


def lrn_ref(x, size, alpha=1e-4, beta=0.75, k=1.0):
    x = x.astype(np.float64)
    C = x.shape[-3]
    sq = x * x
    out = np.zeros_like(x)
    for ch in range(C):
        lo, hi = max(ch - size // 2, 0), min(ch + (size - 1) // 2, C - 1)
        s = np.take(sq, range(lo, hi + 1), axis=-3).sum(axis=-3)
        out[..., ch, :, :] = np.take(x, ch, axis=-3) / (k + alpha / size * s) ** beta
    return out.astype(np.float32)


c.output("lrn2", lrn_ref(ln, 2))
assert np.allclose(lrn_ref(ln, 2)[0], [[0.999963, -6.987165], [4.995318, -5.991913], [-2.998988, -4.995318]], atol=1e-6)
c.output("lrn3", lrn_ref(ln, 3))
l5 = f32(1, 2, 7, 3, 4)
c.input("z", l5)
for size, al, be, k in ((4, 0.5, 0.6, 2.0), (5, 0.9, 1.25, 0.5)):
    r = lrn_ref(l4, size, al, be, k)
    c.op([(t(r), f"lrn4_{size}")], "local_response_norm", x="y", size=c.const(size), alpha=c.const(np.float32(al), "fp32"),
         beta=c.const(np.float32(be), "fp32"), k=c.const(np.float32(k), "fp32"))
    c.output(f"lrn4_{size}", r)
    r = lrn_ref(l5, size, al, be, k)
    c.op([(t(r), f"lrn5_{size}")], "local_response_norm", x="z", size=c.const(size), alpha=c.const(np.float32(al), "fp32"),
         beta=c.const(np.float32(be), "fp32"), k=c.const(np.float32(k), "fp32"))
    c.output(f"lrn5_{size}", r)

c = new("softplus_parametric", 2e-5)
sp = f32(2, 3, 4, 2, lo=-30, hi=30)
c.input("x", sp)
al_, be_ = f32(3, lo=0.2, hi=2), f32(3, lo=-3, hi=3)
r = (al_[None, :, None, None] * np.logaddexp(0, be_[None, :, None, None] * sp.astype(np.float64))).astype(np.float32)
c.op([(t(sp), "y")], "softplus_parametric", x="x", alpha=c.const(al_), beta=c.const(be_)); c.output("y", r)
sp3 = f32(1, 2, 5)
c.input("x3", sp3)
r = (al_[None, :2, None] * np.logaddexp(0, be_[None, :2, None] * sp3.astype(np.float64))).astype(np.float32)
c.op([(t(sp3), "y3")], "softplus_parametric", x="x3", alpha=c.const(al_[:2]), beta=c.const(be_[:2])); c.output("y3", r)

# Coordinate types by opset: fp16 from ios16, 8- and 16-bit integers from
# ios17 (unnormalised pixel positions).
for opset, dt, vals in (("ios16", "fp16", [[0.5, 1.25], [-0.75, 0.5], [1.5, 0.0]]), ("ios17", "int8", [[1, 0], [-1, 1], [0, 2]])):
    c = new("resample_coordinates_" + dt, opset=opset)
    c.input("x", rx)
    co = np.array(vals, np.float32).reshape(1, 1, 3, 2)
    r = resample_ref(rx, co.astype(np.float16).astype(np.float32), "bilinear", "border", 0.0, "unnormalized", False)
    c.op([(t(r), "y")], "resample", x="x", coordinates=c.const(co.astype(np.float16 if dt == "fp16" else np.int32), dt),
         sampling_mode=c.const("bilinear"), padding_mode=c.const("border"), padding_value=c.const(np.float32(0), "fp32"),
         coordinates_mode=c.const("unnormalized"), align_corners=c.const(False))
    c.output("y", r)

# Before ios16 crop_resize has no pad_value: points outside the image are 0.
c = new("crop_resize_ios15", opset="ios15")
c.input("x", g16)
roi = np.array([0, -1, 1, 2, 4], np.float32).reshape(1, 1, 5, 1, 1)
r = crop_resize_ref(g16[0], [-1, 1, 2, 4], 3, 2)[None, None]
assert r[0, 0, 0, 0, 0] == 0
c.op([(t(r), "y")], "crop_resize", x="x", roi=c.const(roi), target_height=c.const(3), target_width=c.const(2),
     sampling_mode=c.const("ALIGN_CORNERS"))
c.output("y", r)
