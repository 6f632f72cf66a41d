"""
title: Tavro Studio — файлы ПК
author: Tavro Studio
version: 1.0.0
description: Файлы этого ПК для администратора чата: поиск, чтение, запись, правка, перемещение и удаление в корзину.
"""
