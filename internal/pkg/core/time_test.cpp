// Tests of the time forms.
