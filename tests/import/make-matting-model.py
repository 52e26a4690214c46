#!/usr/bin/env python3
"""Writes a tiny ONNX segmentation network for the matting tests.

Input 1x3x320x320 (RGB in 0..1), output 1x1x160x160: the red channel sampled
at every second pixel (a 1x1 convolution with stride 2), so a picture's red
areas come out as the mask at half the input's resolution.
"""
import sys

import onnx
from onnx import TensorProto, helper

out = sys.argv[1]
weights = helper.make_tensor("w", TensorProto.FLOAT, [1, 3, 1, 1], [1.0, 0.0, 0.0])
conv = helper.make_node("Conv", ["input", "w"], ["mask"], kernel_shape=[1, 1], strides=[2, 2])
graph = helper.make_graph(
    [conv], "red-matte",
    [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 320, 320])],
    [helper.make_tensor_value_info("mask", TensorProto.FLOAT, [1, 1, 160, 160])],
    [weights])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
model.ir_version = 7
onnx.checker.check_model(model)
onnx.save(model, out)
