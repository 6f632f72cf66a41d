"""
title: Tavro Studio — pictures and video
author: Tavro Studio
version: 1.0.0
description: Generates pictures, edits photos by instruction, changes pose, view and outfit, and animates pictures into videos and GIFs on the local GPU.
"""
