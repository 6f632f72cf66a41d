"""
title: Tavro Studio — 3D-мастерская
description: Картинки и 3D-модели для печати на локальном ComfyUI (Z-Image Turbo + Hunyuan3D 2.1): текст -> картинка, фото -> STL, текст -> STL.
version: 1.0.0
"""
