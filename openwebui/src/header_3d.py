"""
title: Tavro Studio — 3D figures, scans, parts and printing
author: Tavro Studio
version: 1.0.0
description: Figures from pictures and text, prints from scans, parts made to measure, preparation for the printer.
"""
