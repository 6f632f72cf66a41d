"""
title: Tavro Studio — chat activity and the GPU queue
author: Tavro Studio
version: 1.0.0
description: Shows at once what the chat is doing; the local model's answer waits until the GPU finishes pictures, video and 3D.
"""
