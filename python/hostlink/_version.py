"""The package's version: read by setuptools (pyproject.toml) and by hostlink.__version__."""

__version__ = "2.0.0"
